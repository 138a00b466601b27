// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Process/Isolation.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace CorvalinApp {
namespace {

// A report line longer than this is not a report: the child is ended.
constexpr std::size_t maxReportBytes = 4 * 1024 * 1024;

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

// A task child's set-up: the task's JSON form as standard input, standard output on /dev/null,
// standard error shared, the report pipe on descriptor 3; the task's limits.
ChildOptions taskChild(const Limits& limits, int input, int report) {
  ChildOptions options;
  options.ownCode = true;
  options.confinement.emplace();
  options.descriptors = {{0, input}, {2, 2}, {3, report}};
  options.limits.addressSpaceBytes = limits.addressSpaceBytes;
  options.limits.cpu = std::chrono::seconds(limits.cpuSeconds);
  options.limits.fileSizeBytes = limits.fileSizeBytes;
  // What the child starts for good (the office keeper) lives no longer than this process.
  options.environmentSet = {"CORVALIN_CONVERTER_PID=" + std::to_string(getpid())};
  return options;
}

// The confinement of a task's child: its inputs read, its workspace (where its temporary files
// go too) and the converter's own folders written, nothing else.
ConfinementProfile taskConfinement(const TaskSpec& task, const Limits& limits) {
  ConfinementProfile profile;
  profile.readable = task.inputs;
  profile.writable = {task.workspace};
  for (const auto& folder : limits.writableFolders) profile.writable.push_back(folder);
  profile.unixSockets = limits.unixSockets;
  // Only the office's converter, which talks to its keeper, starts one (in a session of its own),
  // and its office's pipes go to the office's own folders (ConfinementProfile::writeQuestions).
  profile.sessions = limits.unixSockets;
  profile.writeQuestions = !limits.unixSockets;
  profile.signalOthers = limits.unixSockets;
  return profile;
}

std::string temporaryFolderOf(const TaskSpec& task) { return task.workspace + "/.tmp"; }

// What a launcher is told besides the limits: the converter and the child's confinement.
nlohmann::json launchDetails(const std::string& converterName, const ConfinementProfile& profile,
                             const std::string& temporary) {
  return {{"converter", converterName}, {"readable", profile.readable},
          {"writable", profile.writable}, {"unixSockets", profile.unixSockets},
          {"temporary", temporary}};
}

// What a launcher is asked: the limits, then the converter's name; with three descriptors (the
// task, the report's write end, the child's channel).
struct LaunchRequest {
  std::uint64_t addressSpaceBytes;
  std::uint64_t cpuSeconds;
  std::uint64_t fileSizeBytes;
};
constexpr std::size_t launchDescriptors = 3;
constexpr std::size_t maxLaunchRequestBytes = 1 << 20;
// What a launcher answers a request: the child's pid, or 0 with the failed step of its set-up
// (-1: the fork itself) and its errno.
struct LaunchAnswer {
  std::int64_t pid;
  std::int32_t step;
  std::int32_t error;
};
constexpr char launcherReady = 'R';
// How long a launcher may take to load and prepare its libraries.
constexpr int launcherReadyMilliseconds = 30'000;

bool openDescriptorAbove(int highest) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return true;
  const int own = dirfd(dir);
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd > highest && fd != own) found = true;
  }
  closedir(dir);
  return found;
}

// A launcher's record of one child.
struct Launched {
  Child child;         // its exit watch is readable once it has ended
  FileHandle channel;  // to the parent: the pid, then the wait status
  bool ended = false;
  bool released = false;  // the parent closed the channel
  bool killed = false;
};

void sendValue(int fd, const void* value, std::size_t size) {
  while (send(fd, value, size, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Takes one request off the control channel and starts its child. Returns false when the parent
// has closed the channel.
bool launchOne(int control, const Registry& registry,
               std::vector<std::unique_ptr<Launched>>& children) {
  std::vector<char> bytes(maxLaunchRequestBytes);
  char* buffer = bytes.data();
  alignas(cmsghdr) char space[CMSG_SPACE(launchDescriptors * sizeof(int))] = {};
  iovec io{buffer, bytes.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  const ssize_t n = recvmsg(control, &message, MSG_CMSG_CLOEXEC);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  std::vector<std::unique_ptr<FileHandle>> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(std::make_unique<FileHandle>(fd));
    }
  }
  if (fds.size() != launchDescriptors || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
      static_cast<std::size_t>(n) < sizeof(LaunchRequest)) {
    return true;  // not a request this launcher's parent makes: dropped
  }
  LaunchRequest request{};
  std::memcpy(&request, buffer, sizeof request);
  const auto details = nlohmann::json::parse(
      std::string_view(buffer + sizeof request, static_cast<std::size_t>(n) - sizeof request), nullptr, false);
  if (!details.is_object()) return true;
  std::string converterName;
  std::string temporary;
  ConfinementProfile profile;
  try {
    converterName = details.at("converter").get<std::string>();
    temporary = details.at("temporary").get<std::string>();
    profile.readable = details.at("readable").get<std::vector<std::string>>();
    profile.writable = details.at("writable").get<std::vector<std::string>>();
    profile.unixSockets = details.at("unixSockets").get<bool>();
    profile.sessions = profile.unixSockets;
    profile.writeQuestions = !profile.unixSockets;
    profile.signalOthers = profile.unixSockets;
  } catch (const nlohmann::json::exception&) {
    return true;  // not a request this launcher's parent makes: dropped
  }
  // The launcher's own network namespace is its children's.
  profile.networkNamespace = false;
  Limits limits;
  limits.addressSpaceBytes = request.addressSpaceBytes;
  limits.cpuSeconds = request.cpuSeconds;
  limits.fileSizeBytes = request.fileSizeBytes;

  auto child = std::make_unique<Launched>();
  child->channel = FileHandle(fds[2]->release());
  ChildOptions options = taskChild(limits, fds[0]->get(), fds[1]->get());
  options.environmentSet.clear();  // a forked child keeps the launcher's environment
  options.confinement = profile;
  options.run = [&registry, &converterName, &temporary] {
    // The launcher is single-threaded, so its forked child may change its environment.
    setenv("TMPDIR", temporary.c_str(), 1);
    return runTaskChild(registry, converterName);
  };
  LaunchAnswer answer{0, -1, 0};
  try {
    child->child = Child::start(options);
  } catch (const ChildError& error) {
    answer.step = static_cast<std::int32_t>(error.kind());
    answer.error = error.error();
  } catch (const std::system_error& error) {
    answer.error = error.code().value();
  } catch (const ConfinementError&) {
    answer.step = static_cast<std::int32_t>(ChildError::Step::landlock);
    answer.error = ENOSYS;
  }
  if (child->child.pid() <= 0) {
    sendValue(child->channel.get(), &answer, sizeof answer);
    return true;
  }
  answer.pid = child->child.pid();
  sendValue(child->channel.get(), &answer, sizeof answer);
  children.push_back(std::move(child));
  return true;
}

struct Report {
  std::string buffer;
  std::optional<ChildResult> last;
  bool malformed = false;
};

// Takes every complete line out of the buffer.
void readLines(Report& report, const std::function<void(double)>& progress) {
  std::size_t start = 0;
  for (;;) {
    const auto newline = report.buffer.find('\n', start);
    if (newline == std::string::npos) break;
    const std::string_view line(report.buffer.data() + start, newline - start);
    start = newline + 1;
    const auto object = nlohmann::json::parse(line, nullptr, false);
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
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "/proc/self/exe";
  return std::string(path, static_cast<std::size_t>(n));
}

Launcher::Launcher(const std::string& executable) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
  FileHandle mine(pair[0]);
  FileHandle theirs(pair[1]);
  ChildOptions options;
  options.argv = {executable, "--launch-tasks"};
  options.descriptors = {{2, 2}, {3, theirs.get()}};
  options.ownProcessGroup = false;
  options.environmentSet = {"CORVALIN_CONVERTER_PID=" + std::to_string(getpid())};
  // No new privileges, the system call filter and a network of its own; each child it forks is
  // then confined to its own task's files.
  options.confinement.emplace();
  options.confinement->fileSystem = false;
  options.confinement->unixSockets = true;
  options.confinement->sessions = true;
  try {
    process_ = Child::start(options);
  } catch (const std::exception&) {
    return;  // not available: children are exec'd
  }
  control_ = std::move(mine);
}

bool Launcher::available() {
  std::call_once(readiness_, [this] {
    if (!control_) return;
    pollfd watch{control_.get(), POLLIN, 0};
    char ready = 0;
    int polled = 0;
    do {
      polled = poll(&watch, 1, launcherReadyMilliseconds);
    } while (polled < 0 && errno == EINTR);
    if (polled == 1 && recv(control_.get(), &ready, 1, 0) == 1 && ready == launcherReady) {
      available_ = true;
      return;
    }
    process_.killGroup();  // reaped by the destructor
  });
  return available_.load();
}

Launcher::~Launcher() {
  control_.close();  // the launcher ends its children and exits
  if (process_.pid() > 0) process_.wait();
}

std::optional<Launcher::Started> Launcher::start(const std::string& converterName,
                                                 const TaskSpec& task, const Limits& limits,
                                                 int input, int report) {
  if (!available()) return std::nullopt;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    throwErrno("socketpair failed for a conversion");
  }
  FileHandle mine(pair[0]);
  FileHandle theirs(pair[1]);
  const LaunchRequest request{limits.addressSpaceBytes, limits.cpuSeconds, limits.fileSizeBytes};
  std::string bytes(reinterpret_cast<const char*>(&request), sizeof request);
  bytes += launchDetails(converterName, taskConfinement(task, limits), temporaryFolderOf(task)).dump();
  if (bytes.size() > maxLaunchRequestBytes) return std::nullopt;  // exec'd instead
  iovec io{bytes.data(), bytes.size()};
  alignas(cmsghdr) char space[CMSG_SPACE(launchDescriptors * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(launchDescriptors * sizeof(int));
  const int fds[launchDescriptors] = {input, report, theirs.get()};
  std::memcpy(CMSG_DATA(rights), fds, sizeof fds);
  ssize_t sent = 0;
  do {
    sent = sendmsg(control_.get(), &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    available_ = false;  // the launcher is gone: nothing of this request reached it
    return std::nullopt;
  }
  theirs.close();
  LaunchAnswer answer{};
  ssize_t n = 0;
  do {
    n = recv(mine.get(), &answer, sizeof answer, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof answer)) {
    // The launcher took the request and ended before it answered (killed, out of memory). A child
    // it may have forked dies with it; the caller starts the task's child anew.
    available_ = false;
    process_.killGroup();  // in case it lives on without answering; reaped on exit
    return std::nullopt;
  }
  if (answer.pid <= 0) {
    if (answer.step >= 0) throw ChildError(static_cast<ChildError::Step>(answer.step), answer.error);
    throw std::system_error(answer.error, std::generic_category(), "fork failed for a conversion");
  }
  return Started{static_cast<pid_t>(answer.pid), mine.release()};
}

int Launcher::waitStatus(int channel) {
  std::int32_t status = 0;
  ssize_t n = 0;
  do {
    n = recv(channel, &status, sizeof status, 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof status) ? status : SIGKILL;
}

int runLauncher(const Registry& registry, const std::function<void()>& prepare) {
  constexpr int control = 3;
  close_range(control + 1, ~0u, 0);  // whatever a wrapper between the parent and here left open
  try {
    if (prepare) prepare();
  } catch (const std::exception&) {
    return 1;
  }
  // Every child closes the descriptors above 3. One held by a library's state would then be
  // closed under it, and its number reused by the child's own files: such a launcher is not used.
  if (openDescriptorAbove(control)) return 1;
  sendValue(control, &launcherReady, 1);

  std::vector<std::unique_ptr<Launched>> children;
  for (;;) {
    std::vector<pollfd> watch;
    watch.push_back({control, POLLIN, 0});
    for (const auto& child : children) {
      watch.push_back({child->ended ? -1 : child->child.exitWatch(), POLLIN, 0});
      watch.push_back({child->released ? -1 : child->channel.get(), POLLIN, 0});
    }
    if (poll(watch.data(), watch.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
      Launched& child = *children[i];
      if ((watch[1 + 2 * i].revents & POLLIN) != 0 && !child.ended) {
        if (const auto ended = child.child.peek()) {
          child.ended = true;
          const std::int32_t status = *ended;
          sendValue(child.channel.get(), &status, sizeof status);
        }
      }
      if (watch[2 + 2 * i].revents != 0 && !child.released) {
        char unused = 0;
        if (recv(child.channel.get(), &unused, 1, MSG_DONTWAIT) <= 0) child.released = true;
      }
      if (child.released && !child.ended && !child.killed) {
        child.child.killGroup();  // the parent stopped waiting for it
        child.killed = true;
      }
    }
    // A child is reaped only once ended and released: until then its pid cannot be reused.
    std::erase_if(children, [](const std::unique_ptr<Launched>& child) {
      if (!child->ended || !child->released) return false;
      child->child.wait();
      return true;
    });
    if ((watch[0].revents & POLLIN) != 0) {
      if (!launchOne(control, registry, children)) break;
    } else if ((watch[0].revents & (POLLHUP | POLLERR)) != 0) {
      break;
    }
  }
  for (const auto& child : children) child->child.killGroup();
  children.clear();  // each reaped
  return 0;
}

namespace {
ChildResult superviseChild(const std::string& executable, const std::string& converterName,
                           const TaskSpec& task, const Limits& limits,
                           const std::function<void(double)>& progress,
                           const std::atomic<bool>& cancel, Launcher* launcher);
}  // namespace

ChildResult runIsolated(const std::string& executable, const std::string& converterName,
                        const TaskSpec& task, const Limits& limits,
                        const std::function<void(double)>& progress,
                        const std::atomic<bool>& cancel, Launcher* launcher) {
  try {
    return superviseChild(executable, converterName, task, limits, progress, cancel, launcher);
  } catch (const ChildError& error) {
    return {ChildResult::Outcome::failed, error.what(), {}};
  } catch (const ConfinementError& error) {
    return {ChildResult::Outcome::failed, error.what(), {}};
  }
}

namespace {

ChildResult superviseChild(const std::string& executable, const std::string& converterName,
                           const TaskSpec& task, const Limits& limits,
                           const std::function<void(double)>& progress,
                           const std::atomic<bool>& cancel, Launcher* launcher) {
  // Refused before anything starts where the kernel cannot confine the child.
  requireConfinement();
  std::error_code ignored;
  std::filesystem::create_directories(temporaryFolderOf(task), ignored);
  for (const auto& folder : limits.writableFolders) std::filesystem::create_directories(folder, ignored);
  const std::string taskText = task.json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto taskInput = [&taskText] {
    FileHandle file(memfd_create("corvalin-task", MFD_CLOEXEC));
    if (file.get() < 0) throwErrno("memfd_create failed for the task of a conversion");
    writeAll(file.get(), taskText);
    if (lseek(file.get(), 0, SEEK_SET) != 0) throwErrno("lseek failed for the task of a conversion");
    return file;
  };
  FileHandle input = taskInput();

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throwErrno("pipe failed for the report of a conversion");
  FileHandle reportRead(ends[0]);
  FileHandle reportWrite(ends[1]);

  pid_t pid = 0;
  Child child;          // an exec'd child
  FileHandle channel;  // a launched child's; closing it lets the launcher reap the child
  if (launcher != nullptr) {
    if (const auto started = launcher->start(converterName, task, limits, input.get(), reportWrite.get())) {
      pid = started->pid;
      channel = FileHandle(started->channel);
    } else {
      // A launcher that ended holding the request may have handed both to a child that has not
      // yet met its death signal: it could still read from the task's file (whose read position
      // the two descriptors share) or write to the report. The exec'd child gets its own of each.
      input = taskInput();
      if (pipe2(ends, O_CLOEXEC) != 0) throwErrno("pipe failed for the report of a conversion");
      reportRead = FileHandle(ends[0]);
      reportWrite = FileHandle(ends[1]);
    }
  }
  if (pid == 0) {
    ChildOptions options = taskChild(limits, input.get(), reportWrite.get());
    options.argv = {executable, "--run-task", converterName};
    options.confinement = taskConfinement(task, limits);
    options.environmentSet.push_back("TMPDIR=" + temporaryFolderOf(task));
    child = Child::start(options);
    pid = child.pid();
  }
  reportWrite.close();
  input.close();

  // Readable once the child has ended: a launched child's channel, an exec'd child's pidfd. What the
  // child left running in its group is ended then, even if it still holds the report's pipe.
  const int endWatch = channel ? channel.get() : child.exitWatch();
  std::optional<int> launchedStatus;
  bool ended = false;

  const auto started = std::chrono::steady_clock::now();
  Report report;
  bool killed = false;
  bool cancelled = false;
  bool timedOut = false;
  const auto stop = [&] {
    killProcessGroup(pid);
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
    pollfd watch[2] = {{reportRead.get(), POLLIN, 0}, {ended ? -1 : endWatch, POLLIN, 0}};
    const int ready = poll(watch, 2, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (watch[1].revents != 0) {
      ended = true;
      if (channel) launchedStatus = Launcher::waitStatus(channel.get());
      killProcessGroup(pid);  // the child's pid is still held: it is reaped only after this
    }
    if (watch[0].revents == 0) continue;
    char chunk[65536];
    const ssize_t n = read(reportRead.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every write end is closed: the child (and what it started) ended
    report.buffer.append(chunk, static_cast<std::size_t>(n));
    if (!killed) readLines(report, progress);
    if (report.buffer.size() > maxReportBytes || report.malformed) {
      report.malformed = true;
      if (!killed) stop();
    }
  }
  int status = 0;
  if (channel) {
    status = launchedStatus ? *launchedStatus : Launcher::waitStatus(channel.get());
    killProcessGroup(pid);  // anything the child left running in its group
    channel.close();
  } else {
    status = child.finish();  // and anything it left running in its group
  }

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
  if (report.last && WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::move(*report.last);
  if (report.last && report.last->outcome != ChildResult::Outcome::finished) {
    return std::move(*report.last);  // a failure told before an abnormal end still explains it
  }
  return {ChildResult::Outcome::failed, describeEnd(status, task), {}};
}

}  // namespace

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
    reportLine({{"failed", "the conversion needed more memory than it may use"}});
  } catch (const std::exception& error) {
    reportLine({{"failed", error.what()}});
  }
  return 0;
}

}  // namespace CorvalinApp
