// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Process/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "CorvalinApp/Process/Sanitizers.h"

// Starts child processes by fork and exec, limits and confines them, and waits for, ends and reaps
// them. Child::start() builds a Prepared in the caller, forks, and lets setUp() carry out the
// child's steps before execute() or the caller's function takes over. A close-on-exec pipe joins
// the two sides: StatusRecords come back through it, and its end of file tells start() that the
// child is past its set-up or gone. A detached child gets a further process, runWarden(), between
// itself and the caller. The returned Child holds the pid and, unless it is detached or released,
// must see it reaped.
extern char** environ;

namespace CorvalinApp {
namespace {

// The sanitizer's shadow takes terabytes of address space: no limit there.
constexpr bool addressSpaceLimitApplies = !underAddressSanitizer;

using Step = ChildError::Step;

// One record on the status pipe.
struct StatusRecord {
  std::int32_t kind;  // failed or started
  std::int32_t step;
  std::int32_t value;  // the errno of a failed step; the pid of a detached child
};
constexpr std::int32_t recordFailed = 0;
constexpr std::int32_t recordStarted = 1;

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The record is 12 bytes, far below PIPE_BUF, so the pipe takes it whole and records from the
// warden and its keeper cannot mix.
void sendRecord(int fd, std::int32_t kind, std::int32_t step, std::int32_t value) noexcept {
  const StatusRecord record{kind, step, value};
  while (write(fd, &record, sizeof record) < 0 && errno == EINTR) {
  }
}

// Ends a child whose step failed, telling the parent which one.
[[noreturn]] void fail(int status, Step step, int error) noexcept {
  sendRecord(status, recordFailed, static_cast<std::int32_t>(step), error);
  _exit(127);
}

int pidfdOpen(pid_t pid) noexcept { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Everything an exec'd child needs, made before fork: after it the child only makes system calls.
struct Prepared {
  // argv and envp point into the strings of the two storage vectors, so those must be complete
  // before the pointers are taken and stay unchanged afterwards. Moving a Prepared keeps the
  // buffers and with them the pointers; a copy would point into the original.
  std::vector<std::string> argvStorage;
  std::vector<char*> argv;
  std::vector<std::string> envStorage;
  std::vector<char*> envp;
  std::vector<std::pair<int, int>> descriptors;  // sorted by the child's number
  int highest = 2;                               // the highest number the child keeps
  std::optional<PreparedConfinement> confinement;
};

// A trailing star compares what precedes it: "LC_*" has four characters, so the first three of
// "LC_ALL" are held against "LC_" and match. An entry without a star must equal the whole name.
bool passed(std::string_view name, const std::vector<std::string>& allowed) {
  for (const auto& entry : allowed) {
    if (entry == "*") return true;
    if (!entry.empty() && entry.back() == '*') {
      if (name.substr(0, entry.size() - 1) == std::string_view(entry).substr(0, entry.size() - 1)) {
        return true;
      }
    } else if (name == entry) {
      return true;
    }
  }
  return false;
}

Prepared prepare(const ChildOptions& options) {
  Prepared prepared;
  prepared.argvStorage = options.argv;
  for (auto& a : prepared.argvStorage) prepared.argv.push_back(a.data());
  prepared.argv.push_back(nullptr);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || !passed(entry.substr(0, eq), options.environmentPassed)) {
      continue;
    }
    // The comparison includes the equals sign: for LANG=C it looks for "LANG=" at the start of a
    // set entry, so a set LANGUAGE=de does not count as a replacement.
    const bool replaced = std::any_of(
        options.environmentSet.begin(), options.environmentSet.end(),
        [&](const std::string& set) { return set.compare(0, eq + 1, entry.substr(0, eq + 1)) == 0; });
    if (!replaced) prepared.envStorage.emplace_back(entry);
  }
  for (const auto& set : options.environmentSet) prepared.envStorage.push_back(set);
  for (auto& e : prepared.envStorage) prepared.envp.push_back(e.data());
  prepared.envp.push_back(nullptr);
  if (options.confinement) prepared.confinement = PreparedConfinement::make(*options.confinement);
  prepared.descriptors = options.descriptors;
  std::sort(prepared.descriptors.begin(), prepared.descriptors.end());
  for (const auto& [target, source] : prepared.descriptors) {
    if (target < 0 || source < 0) throw std::invalid_argument("a child's descriptor map names no descriptor");
    prepared.highest = std::max(prepared.highest, target);
  }
  return prepared;
}

void setLimit(int status, Step step, int resource, rlim_t soft, rlim_t hard) noexcept {
  const rlimit limit{soft, hard};
  if (setrlimit(resource, &limit) != 0) fail(status, step, errno);
}

// Raises the soft limit to the hard one: a detached child serves many tasks, not the one whose
// limits its starter had.
void liftLimit(int status, Step step, int resource) noexcept {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0) fail(status, step, errno);
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(resource, &limit) != 0) fail(status, step, errno);
}

// Puts the map's descriptors in place and closes every other one but the status pipe, whose new
// number is returned.
int arrangeDescriptors(int status, const Prepared& prepared) noexcept {
  // Say the map is 0 from 7, 1 from 4 and 3 from 5, the pipe is 9 and nothing else is open from 4
  // up. top is 4, the pipe moves to 6, the first free number, and the sources to 8, 10 and 11.
  // Targets 0, 1 and 3 are copied from those, 2 becomes /dev/null, and closing 4 to 5 and 7
  // upwards leaves only 0 to 3 and 6.
  const int top = prepared.highest + 1;
  // Everything moves above the highest target first, so that no dup2 overwrites a source.
  const int movedStatus = fcntl(status, F_DUPFD_CLOEXEC, top);
  if (movedStatus < 0) fail(status, Step::descriptors, errno);
  status = movedStatus;
  int moved[64];
  const std::size_t count = prepared.descriptors.size();
  // The array is fixed because nothing is allocated after fork; a map of 65 entries ends here with
  // EMFILE.
  if (count > sizeof moved / sizeof moved[0]) fail(status, Step::descriptors, EMFILE);
  for (std::size_t i = 0; i < count; ++i) {
    moved[i] = fcntl(prepared.descriptors[i].second, F_DUPFD_CLOEXEC, status + 1);
    if (moved[i] < 0) fail(status, Step::descriptors, errno);
  }
  int null = -1;
  for (int target = 0; target < top; ++target) {
    int source = -1;
    for (std::size_t i = 0; i < count; ++i) {
      if (prepared.descriptors[i].first == target) source = moved[i];
    }
    if (source < 0 && target <= 2) {
      if (null < 0) null = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null < 0) fail(status, Step::descriptors, errno);
      source = null;
    }
    // dup2() sets no close-on-exec flag on the copy, so the targets stay open across exec, while
    // the pipe, duplicated with the flag, closes there.
    if (source < 0) {
      close(target);
    } else if (dup2(source, target) < 0) {
      fail(status, Step::descriptors, errno);
    }
  }
  // With status equal to top there is nothing between them, and close_range() refuses a range
  // whose first number exceeds its last.
  if (status > top && close_range(static_cast<unsigned>(top), static_cast<unsigned>(status - 1), 0) != 0) {
    fail(status, Step::descriptors, errno);
  }
  if (close_range(static_cast<unsigned>(status + 1), ~0u, 0) != 0) fail(status, Step::descriptors, errno);
  return status;
}

// The steps every child takes, in order; returns the status pipe's descriptor.
int setUp(int status, pid_t parent, const ChildOptions& options, const Prepared& prepared,
          bool keeper) noexcept {
  // The keeper leads its own group whatever ownProcessGroup says: the warden kills it by group
  // number and must not be in that group itself.
  if (keeper) {
    if (setpgid(0, 0) != 0) fail(status, Step::processGroup, errno);
  } else if (options.ownProcessGroup && setpgid(0, 0) != 0) {
    fail(status, Step::processGroup, errno);
  }
  if (options.dieWithParent || keeper) {
    // The order matters: a parent that died before prctl() took effect sends no signal, so its pid
    // is compared afterwards. If it has changed, the child gives up with ESRCH. For a keeper,
    // parent is the warden.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(status, Step::deathSignal, errno);
    if (getppid() != parent) fail(status, Step::parentGone, ESRCH);
  }
  // An exec keeps the signal mask and ignored signals as they are, so both are reset here;
  // otherwise a program could start deaf to SIGTERM because its caller blocked or ignored it.
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(status, Step::signals, errno);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);  // invalid ones fail
  }
  const ChildLimits& limits = options.limits;
  if (limits.addressSpaceBytes && (addressSpaceLimitApplies || !(options.ownCode || options.run))) {
    setLimit(status, Step::memoryLimit, RLIMIT_AS, *limits.addressSpaceBytes, *limits.addressSpaceBytes);
  }
  if (limits.cpu) {
    const auto seconds = static_cast<rlim_t>(limits.cpu->count());
    // The soft limit sends SIGXCPU, which names the cause; the hard one a second later SIGKILL.
    setLimit(status, Step::cpuLimit, RLIMIT_CPU, seconds, seconds + 1);
  } else if (keeper) {
    liftLimit(status, Step::cpuLimit, RLIMIT_CPU);
  }
  if (limits.fileSizeBytes) {
    setLimit(status, Step::fileSizeLimit, RLIMIT_FSIZE, *limits.fileSizeBytes, *limits.fileSizeBytes);
  } else if (keeper) {
    liftLimit(status, Step::fileSizeLimit, RLIMIT_FSIZE);
  }
  setLimit(status, Step::coreLimit, RLIMIT_CORE, 0, 0);
  // From here on the pipe has a new number and the old one no longer leads to it, so a later
  // fail() must use the returned status.
  status = arrangeDescriptors(status, prepared);
  if (!options.workingFolder.empty() && chdir(options.workingFolder.c_str()) != 0) {
    fail(status, Step::workingFolder, errno);
  }
  if (prepared.confinement) {
    int step = 0;
    if (const int error = applyConfinement(*prepared.confinement, step); error != 0) {
      // applyConfinement() leaves in step the index of the stage it reached, 0 to 3, and this
      // array must keep the same order: 2 stands for Landlock, for instance.
      constexpr Step steps[] = {Step::noNewPrivileges, Step::namespaces, Step::landlock, Step::seccomp};
      fail(status, steps[step], error);
    }
  }
  return status;
}

// execve() returns only on failure and searches no PATH. On success the close-on-exec pipe goes
// with the old program, which is the sign start() waits for.
[[noreturn]] void execute(int status, const Prepared& prepared) noexcept {
  execve(prepared.argv[0], prepared.argv.data(), prepared.envp.data());
  fail(status, Step::execute, errno);
}

// The warden of a detached child: it leaves the caller's session, starts the child, and ends the
// child's group when the lifeline's process has gone; then it goes itself.
[[noreturn]] void runWarden(int status, int lifeline, const ChildOptions& options,
                         const Prepared& prepared) noexcept {
  if (setsid() < 0) fail(status, Step::session, errno);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const pid_t self = getpid();
  const pid_t keeper = fork();
  if (keeper < 0) fail(status, Step::session, errno);
  if (keeper == 0) {
    close(lifeline);
    execute(setUp(status, self, options, prepared, true), prepared);
  }
  // The warden must let go of its end of the pipe too, since start() reads until every copy is
  // closed. A failure of the keeper may arrive before or after this record; start() copes with
  // both orders.
  sendRecord(status, recordStarted, 0, keeper);
  close(status);
  const int watch = pidfdOpen(keeper);
  // Nothing else of the starter's is held: its pipes must see their ends when it ends.
  for (int fd = 0; fd < 1024; ++fd) {
    if (fd != lifeline && fd != watch) close(fd);
  }
  close_range(1024, ~0u, 0);
  // Sleeps until one of two pidfds turns readable, which happens when its process ends: the
  // keeper's leads straight to the reaping, the lifeline's first kills the keeper and its group.
  // Killing the pid as well as the group covers a keeper that has not yet reached setpgid().
  for (;;) {
    pollfd fds[2] = {{watch, POLLIN, 0}, {lifeline, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      kill(-keeper, SIGKILL);
      kill(keeper, SIGKILL);
      break;
    }
  }
  int ignored = 0;
  while (waitpid(keeper, &ignored, 0) < 0 && errno == EINTR) {
  }
  kill(-keeper, SIGKILL);  // what the keeper left in its group
  _exit(0);
}

// The variable counts only when a number above 1 fills it: "4711" is taken, while "4711x", an
// empty value and "1" fall through to getpid(). This runs before the fork, so getpid() names the
// caller.
pid_t lifelineOf(const ChildOptions& options) {
  if (options.lifeline) return *options.lifeline;
  if (const char* named = std::getenv("CORVALIN_CONVERTER_PID"); named != nullptr) {
    char* end = nullptr;
    const long pid = std::strtol(named, &end, 10);
    if (end != named && *end == '\0' && pid > 1) return static_cast<pid_t>(pid);
  }
  return getpid();
}

const char* stepText(Step step) {
  switch (step) {
    case Step::processGroup: return "could not give it a process group of its own";
    case Step::session: return "could not give it a session of its own";
    case Step::deathSignal: return "could not tie it to its parent's life";
    case Step::parentGone: return "its parent ended while it started";
    case Step::signals: return "could not reset its signals";
    case Step::memoryLimit: return "could not apply the memory limit";
    case Step::cpuLimit: return "could not apply the CPU time limit";
    case Step::fileSizeLimit: return "could not apply the file size limit";
    case Step::coreLimit: return "could not turn off its core dumps";
    case Step::descriptors: return "could not hand it its descriptors";
    case Step::workingFolder: return "could not enter its working folder";
    case Step::noNewPrivileges: return "could not forbid it new privileges";
    case Step::namespaces: return "could not give it a network of its own";
    case Step::landlock: return "could not confine its files (Landlock)";
    case Step::seccomp: return "could not filter its system calls (seccomp)";
    case Step::execute: return "could not start the program";
  }
  return "could not start it";
}

}  // namespace

std::string ChildError::describe(Step step, int error) {
  const char* name = strerrorname_np(error);
  return std::string(stepText(step)) + " (" + (name != nullptr ? name : std::to_string(error)) + ")";
}

std::vector<std::string> ChildOptions::conversionEnvironment() {
  return {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "LC_*", "TZ", "TMPDIR",
          "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_DATA_DIRS",
          "XDG_CONFIG_DIRS", "CORVALIN_*", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
}

void killProcessGroup(pid_t pid) noexcept {
  // kill() gives small numbers special meanings: -1 addresses every process the caller may signal,
  // and 0 the caller's own group. The guard also makes this a no-op for a Child whose pid_ is 0.
  if (pid <= 1) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int reapChild(pid_t pid) noexcept {
  int status = 0;
  pid_t got = 0;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got == pid ? status : -1;
}

Child Child::start(const ChildOptions& options) {
  // Both sides are true when neither a program nor a function is given and both are false when
  // both are, so equality catches the two wrong cases at once.
  if (options.argv.empty() == !options.run) {
    throw std::invalid_argument("a child runs either a program or a function");
  }
  if (options.detached && options.argv.empty()) {
    throw std::invalid_argument("a detached child runs a program");
  }
  const Prepared prepared = prepare(options);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throwErrno("pipe failed for a child's status");
  FileHandle statusRead(ends[0]);
  FileHandle statusWrite(ends[1]);
  FileHandle lifeline;
  if (options.detached) {
    lifeline = FileHandle(pidfdOpen(lifelineOf(options)));
    if (!lifeline) throw ChildError(Step::parentGone, errno);
  }

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throwErrno("fork failed for a child");
  if (pid == 0) {
    if (options.detached) {
      // The warden must be nobody's child, so that it outlives its starter: a fork in between.
      const pid_t warden = fork();
      if (warden < 0) fail(statusWrite.get(), Step::session, errno);
      if (warden > 0) _exit(0);
      runWarden(statusWrite.get(), lifeline.get(), options, prepared);
    }
    const int status = setUp(statusWrite.get(), parent, options, prepared, false);
    if (!options.argv.empty()) execute(status, prepared);
    close(status);
    _exit(options.run());
  }
  // The caller's write end has to go before the reading starts, or the read below would never see
  // an end of file.
  statusWrite.close();
  lifeline.close();

  Child child;
  child.pid_ = pid;
  child.started_ = std::chrono::steady_clock::now();
  child.wallClock_ = options.limits.wallClock;
  // setpgid() runs on both sides of the fork, and its result is ignored here: once the child has
  // exec'd the kernel refuses the call, but by then setUp() has made the group.
  if (!options.detached) {
    // Before the child can be reaped: the pidfd names this child and no later holder of its pid.
    if (options.ownProcessGroup) setpgid(pid, pid);  // so a group kill reaches it at once
    child.exitWatch_ = FileHandle(pidfdOpen(pid));
  }
  std::optional<ChildError> failure;
  pid_t detachedPid = 0;
  // Blocks until every write end is closed, by a successful exec, by a function child's
  // close(status) or by exit. Only the first failure is kept, and below it outranks a started
  // record: the warden may have reported a keeper that then failed to exec.
  for (;;) {
    StatusRecord record{};
    const ssize_t n = read(statusRead.get(), &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record.kind == recordStarted) {
      detachedPid = record.value;
    } else if (!failure) {
      failure.emplace(static_cast<Step>(record.step), record.value);
    }
  }
  if (options.detached) {
    reapChild(pid);  // the fork in between; the warden goes on as nobody's child
    if (failure) throw *failure;
    if (detachedPid <= 0) throw ChildError(Step::session, ECHILD);
    child.pid_ = detachedPid;
    child.detached_ = true;
    return child;
  }
  if (failure) {
    child.wait();
    throw *failure;
  }
  return child;
}

// Setting the source's pid to 0 hands over the duty to end and reap the child: the destructor,
// peek(), wait() and finish() do nothing for a pid of 0.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      exitWatch_(std::move(other.exitWatch_)),
      started_(other.started_),
      wallClock_(other.wallClock_),
      detached_(other.detached_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !detached_) {
      killGroup();
      reapChild(pid_);
    }
    pid_ = std::exchange(other.pid_, 0);
    exitWatch_ = std::move(other.exitWatch_);
    started_ = other.started_;
    wallClock_ = other.wallClock_;
    detached_ = other.detached_;
  }
  return *this;
}

// Blocks until the killed child can be reaped. A detached child is left running: its parent is the
// warden, not this process.
Child::~Child() {
  if (pid_ > 0 && !detached_) {
    killGroup();
    reapChild(pid_);
  }
}

bool Child::pastWallClock() const {
  return wallClock_ && std::chrono::steady_clock::now() - started_ > *wallClock_;
}

std::optional<int> Child::peek() const {
  if (pid_ <= 0 || detached_) return std::nullopt;
  siginfo_t info{};
  // WNOWAIT leaves the child waitable, so a later wait() still gets its status. With WNOHANG,
  // waitid() succeeds even while the child runs and leaves si_pid at 0, hence the comparison with
  // pid_.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid_) {
    return std::nullopt;
  }
  // Rebuilds the form waitpid() gives: exit code 3 becomes 3 << 8 = 768, death by signal 9 stays
  // 9, and signal 11 with a core dump becomes 11 | 0x80 = 139.
  if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
  return (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
}

int Child::wait() {
  if (pid_ <= 0 || detached_) return -1;
  const int status = reapChild(pid_);
  pid_ = 0;
  exitWatch_ = FileHandle();
  return status;
}

int Child::finish() {
  if (pid_ <= 0 || detached_) return -1;
  // The leader's pid is held until it is reaped, so its group's number cannot be taken meanwhile.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  killGroup();
  return wait();
}

void Child::killGroup() const noexcept { killProcessGroup(pid_); }

// With pid_ at 0 the destructor no longer acts; a caller that releases a child that is not
// detached takes over reaping it.
pid_t Child::release() noexcept {
  exitWatch_ = FileHandle();
  return std::exchange(pid_, 0);
}

}  // namespace CorvalinApp
