// SPDX-License-Identifier: GPL-3.0-or-later
// EngineProcess: runs one external engine's command line (ffmpeg, ffprobe, the office worker,
// pocketsphinx, qpdf) as an isolated child process, and reports how it ended.
//
// The child is started by ChildProcess.h. It gets its own process group, no inherited descriptors apart from the three standard
// ones (stdin from /dev/null or a given file, stdout and stderr to pipes read by the caller),
// resource limits (address space, CPU time) and is killed with SIGKILL, its whole process group
// included, when the wall-clock limit passes, when the cancel flag is raised, or when the calling
// process dies (PR_SET_PDEATHSIG). Nothing the child writes is trusted: stdout is handed over line
// by line (lines longer than maxLineBytes are cut), stderr keeps only its last stderrTailBytes.
//
// A Session keeps a child running between requests (the warm office worker): lines are written to
// its stdin and its stdout lines are read back, each wait bounded by a deadline.
//
// Errors: a program that cannot be found or executed is reported in Outcome (End::failedToStart,
// with the errno text), never thrown; a step of the child's set-up that failed throws ChildError
// ("could not apply the memory limit (EPERM)"); pipe and fork failures of the calling process
// throw std::system_error.
//
// Thread safety: run() may be called from several threads at once; a Session is used by one thread
// at a time. The cancel flag may be raised from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvalinApp/Process/ChildProcess.h"

namespace CorvalinApp::EngineProcess {

inline constexpr std::size_t maxLineBytes = 64 * 1024;
inline constexpr std::size_t stderrTailBytes = 4096;

struct Limits {
  std::chrono::milliseconds wallClock{std::chrono::minutes(30)};
  std::optional<std::uint64_t> addressSpaceBytes;  // RLIMIT_AS
  std::optional<std::uint64_t> cpuSeconds;         // RLIMIT_CPU
};

struct Options {
  Limits limits;
  std::string stdinPath;   // empty: /dev/null
  std::string workingDirectory;  // empty: the caller's
  std::vector<std::string> environment;  // NAME=VALUE entries set in the child's environment
  // The names passed from the caller's environment (see ChildOptions)
  std::vector<std::string> environmentPassed = ChildOptions::conversionEnvironment();
  const std::atomic<bool>* cancel = nullptr;
  std::function<void(std::string_view line)> onStdoutLine;
};

enum class End { exited, signalled, timedOut, cancelled, failedToStart };

struct Outcome {
  End end = End::failedToStart;
  int code = -1;  // the exit status, the signal number, or the errno of a failed start
  std::string stderrTail;

  [[nodiscard]] bool succeeded() const noexcept { return end == End::exited && code == 0; }
  // A short text for a person: "exited with status 1", "killed by signal 9", "took longer than
  // 30 s", "cancelled", "could not start: No such file or directory".
  [[nodiscard]] std::string describe() const;
};

// Runs argv[0] (an absolute path) with the arguments and waits for it to end.
[[nodiscard]] Outcome run(const std::vector<std::string>& argv, const Options& options);

// The absolute path of a program found in PATH, or nothing.
[[nodiscard]] std::optional<std::string> findProgram(std::string_view name);

// A child kept running: requests written as lines to its stdin, answers read as stdout lines.
class Session {
 public:
  // Starts the child (Options::onStdoutLine and stdinPath are not used). Throws
  // std::system_error when it cannot be started.
  Session(const std::vector<std::string>& argv, const Options& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Writes one line (a newline is added). False when the child no longer reads.
  bool send(std::string_view line);

  // The next stdout line, or nothing when the deadline passes, the cancel flag is raised or the
  // child ends first; the cause is then in lastEnd().
  [[nodiscard]] std::optional<std::string> receive(std::chrono::steady_clock::time_point deadline,
                                                   const std::atomic<bool>* cancel);

  // Kills the whole process group at once and reaps the child.
  void kill();
  [[nodiscard]] bool running() const noexcept { return pid_ > 0; }
  [[nodiscard]] End lastEnd() const noexcept { return lastEnd_; }
  [[nodiscard]] const std::string& stderrTail() const noexcept { return stderrTail_; }
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

 private:
  void end();
  Child child_;
  pid_t pid_ = -1;
  FileHandle stdin_;
  FileHandle stdout_;
  FileHandle stderr_;
  std::string pending_;
  std::string stderrTail_;
  End lastEnd_ = End::exited;
};

}  // namespace CorvalinApp::EngineProcess
