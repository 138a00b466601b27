// Isolation: runs one task's conversion in a child process of its own, so that a decoder that
// crashes, hangs or exhausts memory on a hostile file fails that one task and nothing else.
//
// The child is the converter executable started again with "--run-task <converter name>" (fork,
// then exec, so no lock or thread of the parent is inherited half-held). Before exec it gets:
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
// Thread safety: runIsolated() may run on several threads at once (one child each). runTaskChild()
// is the child's whole life: call it from main() only.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "CorvalinApp/Converter.h"

namespace CorvalinApp {

struct ChildResult {
  enum class Outcome { finished, failed, notConverted, cancelled };
  Outcome outcome = Outcome::failed;
  std::string message;               // why, for failed and notConverted; the converter's note for
                                     // finished; in words for a person
  std::vector<std::string> outputs;  // for finished: the output names inside the workspace
};

// Runs converter `converterName` on task in a child of `executable`. progress is called on the
// calling thread with each fraction the child reports. Setting cancel ends the child within about
// a tenth of a second. Never throws for anything the child does; throws std::system_error when
// the child cannot be started (no memory file, pipe or process).
[[nodiscard]] ChildResult runIsolated(const std::string& executable, const std::string& converterName,
                                      const TaskSpec& task, const Limits& limits,
                                      const std::function<void(double)>& progress,
                                      const std::atomic<bool>& cancel);

// The child's side: reads the task from standard input, runs the named converter of the registry
// and reports on descriptor 3 as above. Returns the process's exit status.
[[nodiscard]] int runTaskChild(const Registry& registry, std::string_view converterName);

// The path of the running executable (/proc/self/exe resolved), for starting children.
[[nodiscard]] std::string selfExecutable();

}  // namespace CorvalinApp
