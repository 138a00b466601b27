/*
 * Starts a program as a child for one task, follows its report over a pipe and turns that report
 * and the exit status into a ChildResult. runIsolated() hands the task over as JSON, then polls
 * the pipe while watching the cancel flag and the clock; readLines() keeps its parsing state in a
 * Report between reads. runTaskChild() is the other end: it rebuilds the task, runs the converter
 * and answers through reportLine(). The two ends agree only on descriptors 0 and 3 and on the JSON
 * keys, so these must change on both sides together.
 */
#include "CorvalinApp/Isolation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <iostream>
#include <system_error>

namespace CorvalinApp {
namespace {

// A report line longer than this is not a report: the child is ended.
constexpr std::size_t maxReportBytes = 4 * 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSpaceLimitApplies = false;  // the sanitizer reserves terabytes of shadow
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSpaceLimitApplies = false;
#else
constexpr bool addressSpaceLimitApplies = true;
#endif
#else
constexpr bool addressSpaceLimitApplies = true;
#endif

// Sole owner of a file descriptor, with -1 for none. reset() closes it before the scope ends,
// which the pipe's write end depends on in runIsolated().
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Reads errno as the failed call left it, so nothing that may change errno can come between the
// two.
[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("write failed for the task of a conversion");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A value of 0 means unlimited. Otherwise grace sets the hard limit above the soft one: 30 with a
// grace of 1 gives 30 and 31.
void setLimit(int resource, std::uint64_t value, std::uint64_t grace = 0) {
  rlimit limit{};
  limit.rlim_cur = value == 0 ? RLIM_INFINITY : static_cast<rlim_t>(value);
  limit.rlim_max = value == 0 ? RLIM_INFINITY : static_cast<rlim_t>(value + grace);
  setrlimit(resource, &limit);
}

// Words for a child that left no usable result. A child that exits with status 0 but never sent
// its result line gets the last, general sentence.
std::string describeEnd(int status, const TaskSpec& task) {
  const std::string what =
      task.inputs.size() == 1 ? "“" + lastComponent(task.inputs.front()) + "”" : "the items";
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    if (signal == SIGXCPU) return "converting " + what + " took more than its share of CPU time";
    if (signal == SIGXFSZ) return "converting " + what + " wrote more than an output may hold";
    return "the conversion of " + what + " stopped abruptly (" + sigabbrev_np(signal) +
           "); the file may be damaged or made to harm";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return "the conversion of " + what + " ended with status " +
           std::to_string(WEXITSTATUS(status)) + " before it finished";
  }
  return "the conversion of " + what + " ended before it finished";
}

// What the parent knows between two reads: the unfinished tail of the stream, the one result line
// if it has come, and whether a line broke the protocol. malformed is never cleared.
struct Report {
  std::string buffer;
  std::optional<ChildResult> last;
  bool malformed = false;
};

// Takes every complete line out of the buffer.
void readLines(Report& report, const std::function<void(double)>& progress) {
  std::size_t start = 0;
  for (;;) {
    // Reads can end in the middle of a line. From a complete progress line followed by {"prog, the
    // first is handled and those six characters wait for the next chunk.
    const auto newline = report.buffer.find('\n', start);
    if (newline == std::string::npos) break;
    const std::string_view line(report.buffer.data() + start, newline - start);
    start = newline + 1;
    const auto object = nlohmann::json::parse(line, nullptr, false);
    // Parsing without exceptions gives a discarded value for bad JSON, which is no object. Once a
    // result is stored, a further line of whatever kind is malformed too, so a second result
    // cannot replace the first.
    if (!object.is_object() || report.last) {
      report.malformed = true;
      continue;
    }
    if (auto it = object.find("progress"); it != object.end() && it->is_number()) {
      if (progress) progress(it->get<double>());
    } else if (auto it = object.find("outputs"); it != object.end() && it->is_array()) {
      ChildResult result;
      result.outcome = ChildResult::Outcome::finished;
      for (const auto& name : *it) {
        if (!name.is_string()) {
          report.malformed = true;
          return;
        }
        result.outputs.push_back(name.get<std::string>());
      }
      if (auto note = object.find("note"); note != object.end() && note->is_string()) {
        result.message = note->get<std::string>();
      }
      report.last = std::move(result);
    } else if (auto it = object.find("failed"); it != object.end() && it->is_string()) {
      report.last = ChildResult{ChildResult::Outcome::failed, it->get<std::string>(), {}};
    } else if (auto it = object.find("notConverted"); it != object.end() && it->is_string()) {
      report.last = ChildResult{ChildResult::Outcome::notConverted, it->get<std::string>(), {}};
    } else {
      report.malformed = true;
    }
  }
  report.buffer.erase(0, start);
}

void reportLine(const nlohmann::json& object) {
  // File names need not be valid UTF-8; the replace handler substitutes such bytes where dump()
  // would otherwise throw. Newlines inside strings come out escaped, so an object stays on one
  // line.
  const std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = write(3, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string selfExecutable() {
  char path[PATH_MAX];
  // readlink() adds no terminator, so the string is built from the returned length. When it fails,
  // the link itself is returned, which can still be executed.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "/proc/self/exe";
  return std::string(path, static_cast<std::size_t>(n));
}

ChildResult runIsolated(const std::string& executable, const std::string& converterName,
                        const TaskSpec& task, const Limits& limits,
                        const std::function<void(double)>& progress,
                        const std::atomic<bool>& cancel) {
  // A memory file takes the whole task before the child exists. A pipe could fill up here with
  // nobody reading it yet.
  Descriptor input(memfd_create("corvalin-task", MFD_CLOEXEC));
  if (input.get() < 0) throwErrno("memfd_create failed for the task of a conversion");
  writeAll(input.get(), task.json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // The child's descriptor shares this file offset; without the rewind it would read from the end
  // and find nothing.
  if (lseek(input.get(), 0, SEEK_SET) != 0) throwErrno("lseek failed for the task of a conversion");

  int ends[2];
  // Close-on-exec keeps the write end out of programs that other threads start meanwhile; a copy
  // held there would delay the end of file that the loop below waits for.
  if (pipe2(ends, O_CLOEXEC) != 0) throwErrno("pipe failed for the report of a conversion");
  Descriptor reportRead(ends[0]);
  Descriptor reportWrite(ends[1]);

  // Everything the child needs is prepared before fork: between fork and exec it makes system
  // calls only.
  const std::string runTask = "--run-task";
  std::vector<char*> argv = {const_cast<char*>(executable.c_str()), const_cast<char*>(runTask.c_str()),
                             const_cast<char*>(converterName.c_str()), nullptr};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throwErrno("fork failed for a conversion");
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, no death signal would come; a changed parent
    // process tells that case.
    if (getppid() != parent) _exit(127);
    if (addressSpaceLimitApplies) setLimit(RLIMIT_AS, limits.addressSpaceBytes);
    // The soft limit sends SIGXCPU, which names the cause; the hard one a second later SIGKILL.
    setLimit(RLIMIT_CPU, limits.cpuSeconds, 1);
    setLimit(RLIMIT_FSIZE, limits.fileSizeBytes);
    setLimit(RLIMIT_CORE, 0);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Descriptor 0 is filled first because the memory file may itself sit on 3, which the last
    // dup2() overwrites.
    if (dup2(input.get(), 0) < 0 || null < 0 || dup2(null, 1) < 0 || dup2(reportWrite.get(), 3) < 0) {
      _exit(127);
    }
    close_range(4, ~0u, 0);
    // An ignored signal stays ignored across exec. With the default restored, a child whose reader
    // has gone ends at its next report.
    signal(SIGPIPE, SIG_DFL);
    execv(executable.c_str(), argv.data());
    _exit(127);
  }
  // The parent must give up its own write end, or read() below would never see the end of file.
  reportWrite.reset();
  input.reset();

  const auto started = std::chrono::steady_clock::now();
  Report report;
  bool killed = false;
  bool cancelled = false;
  bool timedOut = false;
  // The child may not have reached setpgid() yet, so its group may not exist; the second kill
  // reaches it directly. The loop then goes on until the pipe closes, and killed keeps it from
  // stopping twice.
  const auto stop = [&] {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    killed = true;
  };
  for (;;) {
    if (!killed && cancel.load()) {
      cancelled = true;
      stop();
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!killed && elapsed > limits.wallSeconds) {
      timedOut = true;
      stop();
    }
    pollfd watch{reportRead.get(), POLLIN, 0};
    // The 100 ms timeout bounds how long a silent child can keep the loop from looking at cancel
    // and the clock again.
    const int ready = poll(&watch, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char chunk[65536];
    const ssize_t n = read(reportRead.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every write end is closed: the child (and what it started) ended
    report.buffer.append(chunk, static_cast<std::size_t>(n));
    if (!killed) readLines(report, progress);
    // readLines() has removed the complete lines, so while the child runs, the size is that of one
    // unfinished line and not of the whole report.
    if (report.buffer.size() > maxReportBytes || report.malformed) {
      report.malformed = true;
      if (!killed) stop();
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  kill(-pid, SIGKILL);  // anything the child left running in its group

  // Our own reasons come first: a child we killed also ends by a signal, and describeEnd() would
  // blame the file for it.
  if (cancelled) return {ChildResult::Outcome::cancelled, "cancelled", {}};
  if (timedOut) {
    const std::string what =
        task.inputs.size() == 1 ? "“" + lastComponent(task.inputs.front()) + "”" : "the items";
    return {ChildResult::Outcome::failed,
            "converting " + what + " took longer than " +
                std::to_string(static_cast<long>(limits.wallSeconds)) + " s and was stopped",
            {}};
  }
  if (report.malformed) {
    return {ChildResult::Outcome::failed, "the conversion reported something unreadable", {}};
  }
  // Outputs count only with exit status 0. A child that lists its outputs and then crashes skips
  // both returns and is described by its signal.
  if (report.last && WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::move(*report.last);
  if (report.last && report.last->outcome != ChildResult::Outcome::finished) {
    return std::move(*report.last);  // a failure told before an abnormal end still explains it
  }
  return {ChildResult::Outcome::failed, describeEnd(status, task), {}};
}

// Returns 0 for refusals and failures as well, because the report line carries the cause. A
// non-zero status is thus left for ends that could not be reported.
int runTaskChild(const Registry& registry, std::string_view converterName) {
  try {
    std::string text;
    char chunk[65536];
    for (;;) {
      const ssize_t n = read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throwErrno("read failed for the task");
      if (n == 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    const TaskSpec task = TaskSpec::fromJSON(nlohmann::json::parse(text));
    const Converter* converter = registry.named(converterName);
    if (converter == nullptr) {
      reportLine({{"failed", "no converter is named “" + std::string(converterName) + "”"}});
      return 0;
    }
    Workspace workspace(task.workspace, [](double fraction) { reportLine({{"progress", fraction}}); });
    converter->convert(task, workspace);
    reportLine({{"outputs", workspace.outputs()}, {"note", workspace.noteText()}});
    return 0;
  } catch (const NotConverted& refusal) {
    reportLine({{"notConverted", refusal.what()}});
  } catch (const std::bad_alloc&) {
    // With the address space limited, an allocation too many arrives here. This handler must stay
    // ahead of the one for std::exception, the base class of std::bad_alloc.
    reportLine({{"failed", "the conversion needed more memory than it may use"}});
  } catch (const std::exception& error) {
    reportLine({{"failed", error.what()}});
  }
  return 0;
}

}  // namespace CorvalinApp
