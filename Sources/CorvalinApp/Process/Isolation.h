// SPDX-License-Identifier: GPL-3.0-or-later
// Isolation: runs one task's conversion in a child process of its own, so that a decoder that
// crashes, hangs or exhausts memory on a hostile file fails that one task and nothing else.
//
// The child is the converter executable started again with "--run-task <converter name>" (fork,
// then exec, so no lock or thread of the parent is inherited half-held), by ChildProcess.h. It gets:
// RLIMIT_AS, RLIMIT_CPU and RLIMIT_FSIZE from the task's Limits, no core dumps, a process group of
// its own (so whatever it starts is ended with it), death when the parent dies, standard input
// reading the task's JSON form from an anonymous memory file, standard output on /dev/null,
// standard error inherited, the report pipe on descriptor 3, and no other descriptor.
//
// The report pipe carries one JSON object per line: {"progress":0.42} any number of times, then
// exactly one of {"outputs":["b.jpg"],"note":"…"}, {"failed":"…"} or {"notConverted":"…"}. The parent trusts
// "outputs" only when the child then exits with status 0; a child killed by a signal, past its
// wall-clock limit, cancelled, or ending without its last line is a failure, and the parent leaves
// its workspace for the caller to remove.
//
// A child may also come from a Launcher (below): forked from a warm process instead of exec'd, set
// up the same way, with the same report and the same outcomes.
//
// Thread safety: runIsolated() may run on several threads at once (one child each). runTaskChild()
// is the child's whole life: call it from main() only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvalinApp/Jobs/Converter.h"
#include "CorvalinApp/Process/ChildProcess.h"

namespace CorvalinApp {

struct ChildResult {
  enum class Outcome { finished, failed, notConverted, cancelled };
  Outcome outcome = Outcome::failed;
  std::string message;               // why, for failed and notConverted; the converter's note for
                                     // finished; in words for a person
  std::vector<std::string> outputs;  // for finished: the output names inside the workspace
};

// A warm starter of children. Starting the converter executable anew costs every task the dynamic
// linking of the picture, PDF and font libraries and their set-up: some 60 ms of CPU, an eighth of
// the work of a 12-megapixel photo made ready for the web. A Launcher is that executable started
// once with "--launch-tasks" (see runLauncher): it loads and prepares the libraries while it is still
// single-threaded, then forks a fresh child for each task. Each child is set up as an exec'd one is
// (its own process group, the limits, descriptors 0, 1 and 3 as above and no other, death with its
// parent) and ends after its one task, so two tasks never share a process.
//
// The launcher never runs a conversion itself. It tells the parent each child's pid and, once the
// child has ended, its wait status, over a channel of the child's own; it reaps the child only
// when the parent has closed that channel, so the pid cannot be reused while the parent may still
// signal it. When the launcher cannot start, is not ready in time or has ended, available() is
// false and runIsolated starts its children by exec.
//
// Thread safety: every member may be called on several threads at once. The launcher dies with
// the thread that constructs this object, which must therefore outlive it.
class Launcher {
 public:
  // Starts the launcher; it gets ready (or fails to) while the caller goes on.
  explicit Launcher(const std::string& executable);
  ~Launcher();  // the launcher ends the children it still has, and exits
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Whether children come from the launcher; the first call waits until it is ready.
  [[nodiscard]] bool available();
  // The launcher's pid, or 0.
  [[nodiscard]] pid_t pid() const { return process_.pid(); }

  struct Started {
    pid_t pid = 0;
    int channel = -1;  // the child's channel; the caller closes it after waitStatus()
  };
  // Asks for a child running `converterName` on task, confined to it (see runIsolated), with
  // `input` as its standard input and `report` as its descriptor 3 (both are duplicated; the caller keeps and closes its own). Returns nothing
  // when the launcher was no longer there, or ended before it answered (start the child
  // otherwise, with a task file and a report pipe of its own: a child the launcher forked before
  // it ended may still use both until its death signal reaches it); throws std::system_error when the launcher answered
  // that it could not fork, ChildError when a step of the child's set-up failed.
  [[nodiscard]] std::optional<Started> start(const std::string& converterName, const TaskSpec& task,
                                             const Limits& limits, int input, int report);
  // The child's wait status (as waitpid gives it), once it has ended. A launcher that ended
  // first took the child with it: that reads as SIGKILL.
  [[nodiscard]] static int waitStatus(int channel);

 private:
  Child process_;
  FileHandle control_;
  std::once_flag readiness_;  // the launcher's first word is awaited once, when first needed
  std::atomic<bool> available_{false};
};

// Runs converter `converterName` on task in a child of `executable`. progress is called on the
// calling thread with each fraction the child reports. With an available launcher, the child is
// forked by it. Setting cancel ends the child within about
// a tenth of a second. Never throws for anything the child does; throws std::system_error when
// the child cannot be started (no memory file, pipe or process), ChildError when a step of its
// set-up failed ("could not apply the memory limit (EPERM)").
[[nodiscard]] ChildResult runIsolated(const std::string& executable, const std::string& converterName,
                                      const TaskSpec& task, const Limits& limits,
                                      const std::function<void(double)>& progress,
                                      const std::atomic<bool>& cancel,
                                      Launcher* launcher = nullptr);

// The child's side: reads the task from standard input, runs the named converter of the registry
// and reports on descriptor 3 as above. Returns the process's exit status.
[[nodiscard]] int runTaskChild(const Registry& registry, std::string_view converterName);

// The launcher's side, for "--launch-tasks": runs prepare() once, then forks a child for each
// request, which runs runTaskChild(registry, …). Returns the process's exit status when the parent
// closes the channel. Call it from main() only, before any thread is started.
[[nodiscard]] int runLauncher(const Registry& registry, const std::function<void()>& prepare);

// The path of the running executable (/proc/self/exe resolved), for starting children.
[[nodiscard]] std::string selfExecutable();

}  // namespace CorvalinApp
