// SPDX-License-Identifier: GPL-3.0-or-later
// JobEngine: turns requests into jobs of per-file tasks and runs them on a bounded pool of worker
// threads, each task's conversion in an isolated child (Isolation.h), outputs placed safely
// (Outputs.h).
//
// A `convert` request gives one task per path; a `combine` request one task holding every path,
// whose outputs are reported on every path's item. submit() answers "accepted" at once (before it
// returns, through the reply sink) and "done" when the job's last task has ended, with one Item per
// path in the request's order: "converted" with the output paths, "not-converted" with a reason
// a person understands, or "failed" with the error. `ping` is answered "done" with the message
// "ready"; `undo` moves outputs this engine made to the Trash ("undone"), and leaves every other
// path alone ("nothing-to-do"); `palette` goes to the palette handler when one is set, and is
// otherwise answered "not-converted".
//
// Each job takes a snapshot of the preferences (Settings.h) when it is accepted: where outputs go,
// what happens on a taken name, whether sources go to the Trash, quality and metadata, and how many
// conversions run at once; a preference changed later applies to the next job. A request whose
// format token names a preset ("preset:ID", Presets.h) converts to the preset's target with its
// overrides; an unknown preset answers every item "failed" at once.
//
// Tasks run in the order their requests arrived. The engine holds at most maxQueuedTasks tasks
// that have not started; a request that would go past that is answered at once, every item
// "failed" with the reason, and runs nothing.
//
// Thread safety: every member may be called from any thread. The sinks are called on the thread
// that called submit() (for "accepted" and for requests answered at once) or on a worker thread;
// they must be thread-safe and must not call back into the engine's submit().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CorvalinApp/Jobs/Converter.h"
#include "CorvalinApp/Process/Isolation.h"
#include "CorvalinBase/RequestChannel.h"

namespace CorvalinApp {

// A job as it stands, for listing and progress.
struct JobStatus {
  std::string id;
  CorvalinBase::RequestChannel::Action action = CorvalinBase::RequestChannel::Action::convert;
  std::string suffix;
  std::vector<std::string> paths;
  std::size_t tasks = 0;
  std::size_t tasksEnded = 0;
  std::size_t tasksStarted = 0;  // taken by a worker (ended ones included)
  double progress = 0;  // 0 to 1, over every task
  double seconds = 0;   // since the job was accepted
  bool quiet = false;
  bool cancelled = false;
};

// A job that has ended, for notifications.
struct JobResult {
  CorvalinBase::RequestChannel::Request request;
  CorvalinBase::RequestChannel::Reply reply;  // the "done" reply that was posted
  std::vector<std::string> outputs;           // every output made, each once, in order
  double seconds = 0;
  bool cancelled = false;
};

class JobEngine {
 public:
  // Runs one task's conversion and answers how it ended, calling progress on its own thread with
  // each fraction, and ending early (Outcome::cancelled) once cancel is set. The engine's own
  // rules (which items a task answers, the queue bound, cancelling, inputs that changed, placing
  // outputs and their order) hold whatever runs it.
  using Runner = std::function<ChildResult(
      const std::string& converterName, const TaskSpec& task, const Limits& limits,
      const std::function<void(double)>& progress, const std::atomic<bool>& cancel)>;

  struct Options {
    // Conversions at once when the preference parallel-conversions is 0 (its default); 0 here:
    // one per processor. A job whose preference names a number runs that many (at most 64).
    unsigned workers = 0;
    // Runs the children: it must handle "--run-task" and "--launch-tasks" as corvalin-app does
    // (Isolation.h). Empty: this executable (selfExecutable()).
    std::string childExecutable;
    // Children are forked by a warm launcher (Isolation.h) started from childExecutable, rather
    // than exec'd one by one; where it cannot start they are exec'd.
    bool launcher = true;
    std::size_t maxQueuedTasks = 20000;  // tasks waiting for a worker, all jobs together
    std::int32_t pid = 0;                // the pid carried by replies; 0: getpid()
    // Where staging folders are recorded (Outputs.h); those of ended processes are swept when the
    // engine starts. Empty: Outputs::defaultRecordsFolder().
    std::string recordsFolder;
    // Called with a request that has tasks to run, on the thread that called submit(), before
    // any of them can start (and before a request over maxQueuedTasks is refused): the service's
    // journal. Every such request is later answered "done" through the reply sink.
    std::function<void(const CorvalinBase::RequestChannel::Request&)> queued;
    // Empty: each task in an isolated child of childExecutable (runIsolated). Set: this instead,
    // and no launcher is started.
    Runner runner;
  };

  using ReplySink = std::function<void(const CorvalinBase::RequestChannel::Reply&)>;
  using EndSink = std::function<void(const JobResult&)>;
  using ProgressSink = std::function<void(const JobStatus&)>;
  // Answers a palette request: returns the items of its "done" reply. Runs on a worker thread.
  using PaletteHandler = std::function<std::vector<CorvalinBase::RequestChannel::Item>(
      const CorvalinBase::RequestChannel::Request&)>;

  JobEngine(const Registry& registry, Options options, ReplySink replies,
            EndSink ended = {}, ProgressSink progress = {});
  // Cancels what runs, waits for the workers, and answers nothing more.
  ~JobEngine();
  JobEngine(const JobEngine&) = delete;
  JobEngine& operator=(const JobEngine&) = delete;

  // Takes a request (see above). Never throws for anything in the request.
  void submit(const CorvalinBase::RequestChannel::Request& request);

  // Cancels the job with this id: its running children are ended, its waiting tasks answered
  // "failed" with "cancelled". Returns false when no such job runs.
  bool cancel(const std::string& id);

  // The jobs that have not ended, oldest first.
  [[nodiscard]] std::vector<JobStatus> jobs() const;

  // Whether no job is waiting or running.
  [[nodiscard]] bool idle() const;

  void setPaletteHandler(PaletteHandler handler);

  // The outputs this engine has placed and not undone (for undo).
  [[nodiscard]] bool madeByThisEngine(const std::string& path) const;

 private:
  struct Job;
  struct Task {
    std::shared_ptr<Job> job;
    std::vector<std::size_t> items;  // indices into the job's items that this task answers
    std::size_t index = 0;           // this task's place among the job's tasks
    bool special = false;            // undo or palette: the whole job at once, no child
    TaskSpec spec;
  };

  void work();
  void runTask(Task& task);
  void runSpecial(const std::shared_ptr<Job>& job);
  void finishTask(Task& task, CorvalinBase::RequestChannel::Status status,
                  const std::string& message, const std::vector<std::string>& outputs);
  void endJob(const std::shared_ptr<Job>& job);
  JobStatus statusOf(const Job& job) const;
  unsigned defaultParallel() const;

  const Registry& registry_;
  Options options_;
  ReplySink replies_;
  EndSink ended_;
  ProgressSink progress_;
  PaletteHandler palette_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::vector<std::shared_ptr<Job>> jobs_;
  std::set<std::string> made_;
  unsigned running_ = 0;  // conversion tasks running, all jobs together
  bool stopping_ = false;
  std::unique_ptr<Launcher> launcher_;  // started on the constructing thread, before the workers
  std::vector<std::thread> workers_;
};

}  // namespace CorvalinApp
