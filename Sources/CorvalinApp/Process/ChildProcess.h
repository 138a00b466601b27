// SPDX-License-Identifier: GPL-3.0-or-later
// ChildProcess: the one way the converter starts a process: a task child, the task launcher, an
// outside engine (FFmpeg, LibreOffice, PocketSphinx, qpdf) or the office keeper.
//
// A child is either a program exec'd with an argument vector and an environment made from an
// allow-list, or a function run in the forked child (only where the caller is single-threaded:
// the task launcher). Between fork and exec the child makes system calls only, each one checked:
// its own process group (or session), death with its parent, an empty signal mask and default
// dispositions, the limits of ChildLimits, no core dumps, exactly the descriptors of the map
// (standard descriptors not in it read and write /dev/null), the working folder. A step that
// fails ends the child with _exit(127) and sends the step and its errno to the parent through a
// close-on-exec pipe: start() then throws ChildError with a text such as "could not apply the
// memory limit (EPERM)". A function child closes that pipe once every step succeeded.
//
// A detached child (the office keeper) lives on after the process that started it, in a session of
// its own, but not after the converter: a small warden process between them (started the same
// way) waits for the keeper and for the process named by `lifeline` (the converter's pid, taken
// from CORVALIN_CONVERTER_PID when the caller sets none; else the caller itself) and ends the
// keeper's session when that process has gone.
//
// The wall-clock limit is not a kernel limit: callers that wait for the child check pastWallClock().
//
// A confined child applies its profile last (Confinement.h); where the kernel cannot confine it,
// start() throws ConfinementError before anything is started.
//
// Errors: ChildError for a step of the child that failed (its kind() says which); std::system_error
// for the calling process's own failures (pipe, fork). Thread safety: start() may run on several
// threads at once; a Child is used by one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvalinApp/Process/Confinement.h"
#include "CorvalinBase/FileSource.h"

namespace CorvalinApp {

using CorvalinBase::FileHandle;

// The limits of one child; an absent one is not set (the child keeps the caller's).
struct ChildLimits {
  // RLIMIT_AS; under AddressSanitizer, which reserves terabytes of shadow memory, not applied to a
  // child that runs this build's code (a function, or an exec'd program marked ownCode).
  std::optional<std::uint64_t> addressSpaceBytes;
  std::optional<std::chrono::seconds> cpu;         // RLIMIT_CPU: SIGXCPU, then SIGKILL a second later
  std::optional<std::uint64_t> fileSizeBytes;      // RLIMIT_FSIZE: SIGXFSZ beyond it
  std::optional<std::chrono::milliseconds> wallClock;  // enforced by the caller's wait
};

// The step of a child's set-up that failed.
class ChildError final : public std::runtime_error {
 public:
  enum class Step {
    processGroup, session, deathSignal, parentGone, signals, memoryLimit, cpuLimit, fileSizeLimit,
    coreLimit, descriptors, workingFolder, noNewPrivileges, namespaces, landlock, seccomp, execute,
  };
  ChildError(Step step, int error) : std::runtime_error(describe(step, error)), step_(step), error_(error) {}
  [[nodiscard]] Step kind() const noexcept { return step_; }
  [[nodiscard]] int error() const noexcept { return error_; }
  friend bool operator==(const ChildError& a, const ChildError& b) noexcept {
    return a.step_ == b.step_ && a.error_ == b.error_;
  }
  // "could not apply the memory limit (EPERM)"
  static std::string describe(Step step, int error);

 private:
  Step step_;
  int error_;
};

struct ChildOptions {
  // Exec'd: argv[0] is an absolute path. Or, with argv empty, run() in the forked child; its
  // result is the child's exit status.
  std::vector<std::string> argv;
  std::function<int()> run;
  // The exec'd program is built with this one (the converter itself), sanitizers included.
  bool ownCode = false;
  // The child's descriptors: {child's number, caller's descriptor}. 0, 1 and 2 not named here are
  // /dev/null; no other descriptor reaches the child.
  std::vector<std::pair<int, int>> descriptors;
  bool ownProcessGroup = true;
  bool dieWithParent = true;
  // A session of its own, outliving the caller (see above); implies neither of the two above.
  bool detached = false;
  std::optional<pid_t> lifeline;  // for a detached child: the process it must not outlive
  ChildLimits limits;
  // Names passed from the caller's environment to an exec'd child ("LC_*" ends in a star: every
  // name with that beginning; "*" alone passes everything), then NAME=VALUE entries set.
  std::vector<std::string> environmentPassed = conversionEnvironment();
  std::vector<std::string> environmentSet;
  std::string workingFolder;  // empty: the caller's
  // Confined (Confinement.h) after every other step, right before exec or the function.
  std::optional<ConfinementProfile> confinement;

  // What every conversion process may see of the environment: the locale, the paths of the
  // person's folders, the search path, the time zone and the sanitizers' settings; nothing that
  // leads to the session (its bus, display or runtime folder).
  [[nodiscard]] static std::vector<std::string> conversionEnvironment();
};

// One started child, ended and reaped when destroyed if the caller has not waited for it.
class Child {
 public:
  // Starts the child; throws ChildError when a step of its set-up failed.
  [[nodiscard]] static Child start(const ChildOptions& options);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // Readable once the child has ended (its pidfd); -1 for a detached child.
  [[nodiscard]] int exitWatch() const noexcept { return exitWatch_.get(); }
  [[nodiscard]] bool pastWallClock() const;
  // The wait status once the child has ended, without reaping it; nothing while it runs.
  [[nodiscard]] std::optional<int> peek() const;
  // Waits for the child and reaps it; its wait status (as waitpid gives it).
  int wait();
  // Waits for the child, ends what it left running in its group, then reaps it; its wait status.
  int finish();
  // Ends the child's whole process group (or session) at once.
  void killGroup() const noexcept;
  // Gives up the child without ending or reaping it; its pid.
  pid_t release() noexcept;

 private:
  pid_t pid_ = 0;
  FileHandle exitWatch_;
  std::chrono::steady_clock::time_point started_{};
  std::optional<std::chrono::milliseconds> wallClock_;
  bool detached_ = false;
};

// Sends SIGKILL to the process group led by pid, and to pid itself.
void killProcessGroup(pid_t pid) noexcept;
// waitpid retried on EINTR: the wait status, or -1 when pid is no child of the caller.
int reapChild(pid_t pid) noexcept;

}  // namespace CorvalinApp
