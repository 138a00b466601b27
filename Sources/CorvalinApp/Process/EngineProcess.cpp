// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Process/EngineProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>


namespace CorvalinApp::EngineProcess {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so call it directly after the failing call, before anything else can change it.
[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Both ends are close-on-exec, so a child started at the same moment by another thread does not
// inherit them; a stray copy of a write end would keep the reader from seeing end of file.
struct Pipe {
  FileHandle read;
  FileHandle write;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throwErrno("pipe2");
    read = FileHandle(fds[0]);
    write = FileHandle(fds[1]);
  }
};

// Holds the caller's side of a started child; run() uses it in place, a Session moves each part
// into its own members.
struct Spawned {
  Child child;
  FileHandle stdinWrite;  // only when wanted
  FileHandle stdoutRead;
  FileHandle stderrRead;
};

ChildLimits childLimits(const Limits& limits) {
  ChildLimits child;
  child.addressSpaceBytes = limits.addressSpaceBytes;
  if (limits.cpuSeconds) child.cpu = std::chrono::seconds(*limits.cpuSeconds);
  child.wallClock = limits.wallClock;
  return child;
}

// Starts the child. Returns nothing, with the errno in startError, when the program cannot be
// started; throws ChildError when a step of its set-up failed.
std::optional<Spawned> spawn(const std::vector<std::string>& args, const Options& options,
                             bool keepStdin, int& startError) {
  startError = 0;
  // An empty command line is reported like a program that does not exist, so run() answers
  // failedToStart with ENOENT and the Session constructor throws.
  if (args.empty()) {
    startError = ENOENT;
    return std::nullopt;
  }
  FileHandle inputFile;
  std::optional<Pipe> input;
  if (keepStdin) {
    input.emplace();
  } else {
    const std::string path = options.stdinPath.empty() ? "/dev/null" : options.stdinPath;
    inputFile = FileHandle::open(path.c_str(), O_RDONLY);
    if (!inputFile) {
      startError = errno;
      return std::nullopt;
    }
  }
  Pipe out, err;
  ChildOptions child;
  child.argv = args;
  // Pairs of the child's descriptor number and this process's descriptor that it is made from.
  child.descriptors = {{0, keepStdin ? input->read.get() : inputFile.get()},
                       {1, out.write.get()},
                       {2, err.write.get()}};
  child.limits = childLimits(options.limits);
  child.environmentPassed = options.environmentPassed;
  child.environmentSet = options.environment;
  child.workingFolder = options.workingDirectory;
  Spawned spawned;
  try {
    spawned.child = Child::start(child);
  } catch (const ChildError& error) {
    // Only a failed exec or a bad working folder counts as a program that could not be started; a
    // failure of any other step goes on to the caller.
    if (error.kind() != ChildError::Step::execute && error.kind() != ChildError::Step::workingFolder) {
      throw;
    }
    startError = error.error();
    return std::nullopt;
  }
  // Only the caller's ends move out. The child's ends stay in the local pipes and close on return,
  // so end of file arrives once the child and whatever it started have closed theirs.
  if (keepStdin) spawned.stdinWrite = std::move(input->write);
  spawned.stdoutRead = std::move(out.read);
  spawned.stderrRead = std::move(err.read);
  return spawned;
}

// Appends first, then drops the oldest bytes: a tail of 4000 bytes given 500 more becomes 4500,
// and the first 404 go, leaving 4096.
void appendTail(std::string& tail, const char* data, std::size_t size) {
  tail.append(data, size);
  if (tail.size() > stderrTailBytes) tail.erase(0, tail.size() - stderrTailBytes);
}

// Splits complete lines off pending; a line longer than maxLineBytes is cut there.
template <typename F>
void takeLines(std::string& pending, F&& each) {
  std::size_t start = 0;
  for (;;) {
    const auto newline = pending.find('\n', start);
    if (newline == std::string::npos) break;
    each(std::string_view(pending).substr(start, std::min(newline - start, maxLineBytes)));
    start = newline + 1;
  }
  pending.erase(0, start);
  // Bounds the memory a child can use up by never writing a newline: the first 65536 bytes are
  // handed over as a line and the rest of the buffer is dropped. What arrives afterwards counts as
  // a new line.
  if (pending.size() > maxLineBytes) {
    each(std::string_view(pending).substr(0, maxLineBytes));
    pending.clear();
  }
}

// The wait for one poll, at most 100 ms so that the cancel flag is looked at often: 250 ms left
// gives 100, 40 ms gives 40, and a passed deadline gives 0, never a negative number, which poll
// would take as no limit.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 100));
}

Outcome fromStatus(int status) {
  Outcome outcome;
  if (WIFEXITED(status)) {
    outcome.end = End::exited;
    outcome.code = WEXITSTATUS(status);
  } else {
    outcome.end = End::signalled;
    outcome.code = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  return outcome;
}

}  // namespace

std::string Outcome::describe() const {
  switch (end) {
    case End::exited:
      return "exited with status " + std::to_string(code);
    case End::signalled:
      return "killed by signal " + std::to_string(code);
    case End::timedOut:
      return "took longer than its time limit";
    case End::cancelled:
      return "cancelled";
    case End::failedToStart:
      return std::string("could not start: ") + std::strerror(code);
  }
  return {};
}

std::optional<std::string> findProgram(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is a path already: it is tested as it stands and PATH is not searched.
  if (name.find('/') != std::string_view::npos) {
    const std::string path(name);
    if (access(path.c_str(), X_OK) == 0) return path;
    return std::nullopt;
  }
  const char* pathVariable = getenv("PATH");
  std::string_view dirs = pathVariable != nullptr ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty entry, as in "/usr/bin::/bin", is skipped and not taken as the current folder.
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Outcome run(const std::vector<std::string>& argv, const Options& options) {
  int startError = 0;
  std::optional<Spawned> spawned = spawn(argv, options, false, startError);
  if (!spawned) {
    Outcome outcome;
    outcome.end = End::failedToStart;
    outcome.code = startError;
    return outcome;
  }
  Child& child = spawned->child;
  // The time runs from here, after the child's set-up.
  const auto deadline = Clock::now() + options.limits.wallClock;
  std::string pending, tail;
  std::optional<End> forced;
  FileHandle* streams[2] = {&spawned->stdoutRead, &spawned->stderrRead};
  char buffer[16384];
  // Reads both streams in one loop, so that a child filling one pipe is not blocked while the
  // other is being waited on. The loop ends when both are closed, or early by cancel, time limit
  // or a failed poll.
  while (streams[0]->valid() || streams[1]->valid()) {
    if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
      forced = End::cancelled;
      break;
    }
    if (Clock::now() >= deadline) {
      forced = End::timedOut;
      break;
    }
    // A closed stream has a negative descriptor, which poll ignores. The events start at zero, so
    // after an interrupted poll both streams are skipped below.
    pollfd fds[2] = {{streams[0]->get(), POLLIN, 0}, {streams[1]->get(), POLLIN, 0}};
    const int ready = poll(fds, 2, millisecondsUntil(deadline));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        *streams[i] = FileHandle();
        continue;
      }
      if (i == 0) {
        // Without a callback the output is still read and dropped, since a full pipe would stall
        // the child.
        if (options.onStdoutLine) {
          pending.append(buffer, static_cast<std::size_t>(got));
          takeLines(pending, options.onStdoutLine);
        }
      } else {
        appendTail(tail, buffer, static_cast<std::size_t>(got));
      }
    }
  }
  if (forced) child.killGroup();
  // Closed before the wait, so that a child still writing gets an error instead of blocking on a
  // full pipe.
  spawned->stdoutRead = FileHandle();
  spawned->stderrRead = FileHandle();
  // Whatever the leader left behind in its group goes with it.
  const int status = child.finish();
  // A last line without a newline still counts, but not after a forced end, where it may be cut
  // off midway. takeLines has kept it within maxLineBytes.
  if (!forced && options.onStdoutLine && !pending.empty()) options.onStdoutLine(pending);
  Outcome outcome = fromStatus(status);
  // The status alone would say "killed by signal 9", so the reason for the kill replaces it.
  if (forced) {
    outcome.end = *forced;
    outcome.code = -1;
  }
  outcome.stderrTail = std::move(tail);
  return outcome;
}

Session::Session(const std::vector<std::string>& argv, const Options& options) {
  int startError = 0;
  std::optional<Spawned> spawned = spawn(argv, options, true, startError);
  if (!spawned) {
    throw std::system_error(startError, std::generic_category(),
                            "start " + (argv.empty() ? std::string() : argv[0]));
  }
  child_ = std::move(spawned->child);
  // running() goes by this copy of the pid, which end() sets back to -1.
  pid_ = child_.pid();
  stdin_ = std::move(spawned->stdinWrite);
  stdout_ = std::move(spawned->stdoutRead);
  stderr_ = std::move(spawned->stderrRead);
}

Session::~Session() { kill(); }

// The line must hold no newline of its own, or the child would read it as two requests. A pipe may
// take only part of the text, so the loop goes on from what was written.
bool Session::send(std::string_view line) {
  if (!running()) return false;
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(stdin_.get(), text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

std::optional<std::string> Session::receive(Clock::time_point deadline,
                                            const std::atomic<bool>* cancel) {
  char buffer[16384];
  for (;;) {
    // Looked at before running(), so complete lines that arrived before the child ended are still
    // handed out, one a call.
    if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, std::min(newline, maxLineBytes));
      pending_.erase(0, newline + 1);
      return line;
    }
    if (!running()) return std::nullopt;
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      kill();
      // Set after kill(), which records the end by signal that this overwrites; the same holds for
      // the time limit below.
      lastEnd_ = End::cancelled;
      return std::nullopt;
    }
    if (Clock::now() >= deadline) {
      kill();
      lastEnd_ = End::timedOut;
      return std::nullopt;
    }
    pollfd fds[2] = {{stdout_.get(), POLLIN, 0}, {stderr_.get(), POLLIN, 0}};
    const int ready = poll(fds, 2, millisecondsUntil(deadline));
    if (ready < 0 && errno != EINTR) {
      kill();
      return std::nullopt;
    }
    // Standard error is read first, so its last words are in the tail before the end of standard
    // output closes everything.
    if (stderr_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::read(stderr_.get(), buffer, sizeof buffer);
      if (got > 0) {
        appendTail(stderrTail_, buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        stderr_ = FileHandle();
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::read(stdout_.get(), buffer, sizeof buffer);
      if (got > 0) {
        pending_.append(buffer, static_cast<std::size_t>(got));
        // Cuts an endless line to maxLineBytes and closes it with a newline, so the next turn of
        // the loop returns it.
        if (pending_.size() > maxLineBytes && pending_.find('\n') == std::string::npos) {
          pending_.resize(maxLineBytes);
          pending_ += '\n';
        }
      } else if (got == 0 || (got < 0 && errno != EINTR)) {
        // The child closed its output: give it a moment to exit on its own, then end its group.
        for (int i = 0; i < 20 && running(); ++i) {
          if (child_.peek()) {
            lastEnd_ = fromStatus(child_.finish()).end;
            end();
          } else {
            usleep(50 * 1000);
          }
        }
        if (running()) kill();
        return std::nullopt;
      }
    }
  }
}

void Session::kill() {
  // Makes a second call harmless, such as the destructor's after receive() has already ended the
  // child.
  if (!running()) return;
  child_.killGroup();
  lastEnd_ = fromStatus(child_.finish()).end;
  end();
}

// Call it only once the child is reaped, since the pid is forgotten here. The stderr tail, the
// buffered lines and lastEnd_ stay readable.
void Session::end() {
  pid_ = -1;
  stdin_ = FileHandle();
  stdout_ = FileHandle();
  stderr_ = FileHandle();
}

}  // namespace CorvalinApp::EngineProcess
