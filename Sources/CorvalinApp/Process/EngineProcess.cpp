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

extern char** environ;

namespace CorvalinApp::EngineProcess {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throwErrno("pipe2");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  int takeRead() { return std::exchange(read, -1); }
  int takeWrite() { return std::exchange(write, -1); }
};

// Everything the child needs, prepared before fork: after fork only async-signal-safe calls run.
struct Prepared {
  std::vector<std::string> argvStorage;
  std::vector<char*> argv;
  std::vector<std::string> envStorage;
  std::vector<char*> envp;

  Prepared(const std::vector<std::string>& args, const std::vector<std::string>& additions)
      : argvStorage(args) {
    for (auto& a : argvStorage) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const auto eq = entry.find('=');
      bool replaced = false;
      for (const auto& add : additions) {
        const auto addEq = add.find('=');
        if (eq != std::string_view::npos && addEq == eq && add.compare(0, eq, entry.substr(0, eq)) == 0) {
          replaced = true;
        }
      }
      if (!replaced) envStorage.emplace_back(entry);
    }
    for (const auto& add : additions) envStorage.push_back(add);
    for (auto& e : envStorage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

struct Child {
  pid_t pid = -1;
  int stdinWrite = -1;  // only when wanted
  int stdoutRead = -1;
  int stderrRead = -1;
};

// Forks and execs. Returns the child, or the errno of a failed exec in startError.
Child spawn(const std::vector<std::string>& args, const Options& options, bool keepStdin,
            int& startError) {
  startError = 0;
  if (args.empty()) {
    startError = ENOENT;
    return {};
  }
  Prepared prepared(args, options.environment);
  int inputFd = -1;
  Pipe input;  // used only with keepStdin
  if (!keepStdin) {
    const std::string path = options.stdinPath.empty() ? "/dev/null" : options.stdinPath;
    inputFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (inputFd < 0) {
      startError = errno;
      return {};
    }
  }
  Pipe out, err, execError;
  const std::string workingDirectory = options.workingDirectory;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int saved = errno;
    if (inputFd >= 0) ::close(inputFd);
    errno = saved;
    throwErrno("fork");
  }
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (options.limits.addressSpaceBytes) {
      const rlimit limit{*options.limits.addressSpaceBytes, *options.limits.addressSpaceBytes};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (options.limits.cpuSeconds) {
      const rlimit limit{*options.limits.cpuSeconds, *options.limits.cpuSeconds + 1};
      setrlimit(RLIMIT_CPU, &limit);
    }
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    dup2(keepStdin ? input.read : inputFd, 0);
    dup2(out.write, 1);
    dup2(err.write, 2);
    int keep = execError.write;
    if (keep != 3) {
      dup2(keep, 3);
      fcntl(3, F_SETFD, FD_CLOEXEC);
    }
    close_range(4, ~0U, 0);
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) {
      const int code = errno;
      (void)!write(3, &code, sizeof code);
      _exit(127);
    }
    execve(prepared.argv[0], prepared.argv.data(), prepared.envp.data());
    const int code = errno;
    (void)!write(3, &code, sizeof code);
    _exit(127);
  }
  setpgid(pid, pid);
  if (inputFd >= 0) ::close(inputFd);
  input.closeRead();
  out.closeWrite();
  err.closeWrite();
  execError.closeWrite();
  int code = 0;
  ssize_t got;
  do {
    got = ::read(execError.read, &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof code)) {
    startError = code;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
  }
  Child child;
  child.pid = pid;
  child.stdinWrite = keepStdin ? input.takeWrite() : -1;
  child.stdoutRead = out.takeRead();
  child.stderrRead = err.takeRead();
  return child;
}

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
  if (pending.size() > maxLineBytes) {
    each(std::string_view(pending).substr(0, maxLineBytes));
    pending.clear();
  }
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 100));
}

void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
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
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Outcome run(const std::vector<std::string>& argv, const Options& options) {
  int startError = 0;
  Child child = spawn(argv, options, false, startError);
  if (child.pid < 0) {
    Outcome outcome;
    outcome.end = End::failedToStart;
    outcome.code = startError;
    return outcome;
  }
  const auto deadline = Clock::now() + options.limits.wallClock;
  std::string pending, tail;
  std::optional<End> forced;
  pollfd fds[2] = {{child.stdoutRead, POLLIN, 0}, {child.stderrRead, POLLIN, 0}};
  int open = 2;
  char buffer[16384];
  while (open > 0) {
    if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
      forced = End::cancelled;
      break;
    }
    if (Clock::now() >= deadline) {
      forced = End::timedOut;
      break;
    }
    const int ready = poll(fds, 2, millisecondsUntil(deadline));
    if (ready < 0 && errno != EINTR) break;
    for (auto& fd : fds) {
      if (fd.fd < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(fd.fd);
        fd.fd = -1;
        --open;
        continue;
      }
      if (&fd == &fds[0]) {
        if (options.onStdoutLine) {
          pending.append(buffer, static_cast<std::size_t>(got));
          takeLines(pending, options.onStdoutLine);
        }
      } else {
        appendTail(tail, buffer, static_cast<std::size_t>(got));
      }
    }
  }
  if (forced) killGroup(child.pid);
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Whatever the leader left behind in its group goes with it.
  ::kill(-child.pid, SIGKILL);
  if (!forced && options.onStdoutLine && !pending.empty()) options.onStdoutLine(pending);
  Outcome outcome = fromStatus(status);
  if (forced) {
    outcome.end = *forced;
    outcome.code = -1;
  }
  outcome.stderrTail = std::move(tail);
  return outcome;
}

Session::Session(const std::vector<std::string>& argv, const Options& options) {
  int startError = 0;
  Child child = spawn(argv, options, true, startError);
  if (child.pid < 0) {
    throw std::system_error(startError, std::generic_category(),
                            "start " + (argv.empty() ? std::string() : argv[0]));
  }
  pid_ = child.pid;
  stdin_ = child.stdinWrite;
  stdout_ = child.stdoutRead;
  stderr_ = child.stderrRead;
}

Session::~Session() { kill(); }

bool Session::send(std::string_view line) {
  if (pid_ <= 0) return false;
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(stdin_, text.data() + done, text.size() - done);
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
    if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, std::min(newline, maxLineBytes));
      pending_.erase(0, newline + 1);
      return line;
    }
    if (pid_ <= 0) return std::nullopt;
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      kill();
      lastEnd_ = End::cancelled;
      return std::nullopt;
    }
    if (Clock::now() >= deadline) {
      kill();
      lastEnd_ = End::timedOut;
      return std::nullopt;
    }
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    const int ready = poll(fds, 2, millisecondsUntil(deadline));
    if (ready < 0 && errno != EINTR) {
      kill();
      return std::nullopt;
    }
    if (stderr_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::read(stderr_, buffer, sizeof buffer);
      if (got > 0) {
        appendTail(stderrTail_, buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        ::close(stderr_);
        stderr_ = -1;
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::read(stdout_, buffer, sizeof buffer);
      if (got > 0) {
        pending_.append(buffer, static_cast<std::size_t>(got));
        if (pending_.size() > maxLineBytes && pending_.find('\n') == std::string::npos) {
          pending_.resize(maxLineBytes);
          pending_ += '\n';
        }
      } else if (got == 0 || (got < 0 && errno != EINTR)) {
        // The child closed its output: give it a moment to exit on its own, then end its group.
        for (int i = 0; i < 20 && pid_ > 0; ++i) {
          reap(false);
          if (pid_ > 0) usleep(50 * 1000);
        }
        if (pid_ > 0) kill();
        return std::nullopt;
      }
    }
  }
}

void Session::kill() {
  if (pid_ > 0) killGroup(pid_);
  reap(true);
}

void Session::reap(bool wait) {
  if (pid_ > 0) {
    int status = 0;
    pid_t got;
    do {
      got = waitpid(pid_, &status, wait ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
      const Outcome outcome = fromStatus(status);
      lastEnd_ = outcome.end;
      ::kill(-pid_, SIGKILL);
      pid_ = -1;
    }
  }
  if (pid_ <= 0) {
    for (int* fd : {&stdin_, &stdout_, &stderr_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
}

}  // namespace CorvalinApp::EngineProcess
