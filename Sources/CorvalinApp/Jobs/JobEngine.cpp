// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Jobs/JobEngine.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "CorvalinApp/Process/Isolation.h"
#include "CorvalinApp/Jobs/Outputs.h"
#include "CorvalinApp/Jobs/Presets.h"
#include "CorvalinBase/Corvalin.h"

namespace CorvalinApp {

using namespace CorvalinBase::RequestChannel;
using Clock = std::chrono::steady_clock;

// A job is held by jobs_ and by each of its tasks through shared_ptr, so it outlives its removal
// from jobs_ until the last task lets go. Once it is queued, items, fractions, ended and
// tasksTaken are changed only under the engine's mutex_; cancel is atomic because runTask() and
// the runner read it without the lock.
struct JobEngine::Job {
  Request request;
  Settings settings;       // the preferences when the job was accepted, for all its tasks
  unsigned parallel = 1;   // how many of its tasks' children may run at once, all jobs together
  std::vector<Item> items;
  std::vector<double> fractions;  // per task
  // The job is over when this reaches fractions.size(), so every task must be counted exactly
  // once.
  std::size_t ended = 0;
  std::size_t tasksTaken = 0;
  std::atomic<bool> cancel{false};
  Clock::time_point started = Clock::now();
};

namespace {

const CorvalinBase::Corvalin::Logger& engineLog() {
  static const auto log = CorvalinBase::Corvalin::logger("engine");
  return log;
}

std::string named(const std::string& path) { return "“" + lastComponent(path) + "”"; }

// Adds the separator only between two non-empty parts, so optional remarks can be chained without
// a stray "; ".
std::string joined(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "; " + b;
}

std::string namesOf(const std::vector<std::string>& paths) {
  std::string text;
  for (const auto& path : paths) text += (text.empty() ? "" : ", ") + named(path);
  return text;
}

// Whether every output is there as placed: a file with content, or a folder.
bool outputsThere(const std::vector<std::string>& outputs) {
  if (outputs.empty()) return false;
  for (const auto& output : outputs) {
    struct stat status {};
    // lstat() does not follow links, so an output that is a symbolic link counts as neither file
    // nor folder and gives false.
    if (lstat(output.c_str(), &status) != 0) return false;
    if (S_ISREG(status.st_mode) ? status.st_size == 0 : !S_ISDIR(status.st_mode)) return false;
  }
  return true;
}

// Caps both the pool and a job's own limit: a preference of 200 runs 64 at once.
constexpr unsigned maxWorkers = 64;

}  // namespace

JobEngine::JobEngine(const Registry& registry, Options options, ReplySink replies,
                     EndSink ended, ProgressSink progress)
    : registry_(registry),
      options_(std::move(options)),
      replies_(std::move(replies)),
      ended_(std::move(ended)),
      progress_(std::move(progress)) {
  // The defaults are filled in before any worker exists, since workers read options_ without the
  // lock.
  if (options_.childExecutable.empty()) options_.childExecutable = selfExecutable();
  if (options_.pid == 0) options_.pid = static_cast<std::int32_t>(getpid());
  if (options_.recordsFolder.empty()) options_.recordsFolder = Outputs::defaultRecordsFolder();
  // What a converter that crashed left behind, before any new staging folder exists.
  Outputs::sweep(options_.recordsFolder);
  if (!options_.runner) {
    if (options_.launcher) launcher_ = std::make_unique<Launcher>(options_.childExecutable);
    // The runner captures this, so it may only be called while the engine lives; the destructor
    // joins the workers before any member goes. With the launcher option off, launcher_.get()
    // passes a null pointer.
    options_.runner = [this](const std::string& converterName, const TaskSpec& task,
                             const Limits& limits, const std::function<void(double)>& progress,
                             const std::atomic<bool>& cancel) {
      return runIsolated(options_.childExecutable, converterName, task, limits, progress, cancel,
                         launcher_.get());
    };
  }
  const unsigned count = defaultParallel();
  // Threads start last, because work() may use every other member at once. submit() may add more
  // later.
  for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
}

unsigned JobEngine::defaultParallel() const {
  if (options_.workers != 0) return std::min(options_.workers, maxWorkers);
  // hardware_concurrency() may answer 0 when the count is unknown; the lower bound then still
  // gives one worker.
  return std::clamp(std::thread::hardware_concurrency(), 1u, maxWorkers);
}

// Stopping is flagged under the lock so that no worker can miss it between testing its condition
// and going to sleep. Setting cancel on each job reaches the runners in progress; tasks still
// queued are not started, as work() tests stopping_ before it takes one.
JobEngine::~JobEngine() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& job : jobs_) job->cancel = true;
  }
  wake_.notify_all();
  // Joined without the lock, which the workers need in order to finish. submit() adds no thread
  // once stopping_ is set, so the vector does not grow during this loop.
  for (auto& worker : workers_) worker.join();
}

void JobEngine::setPaletteHandler(PaletteHandler handler) {
  std::lock_guard lock(mutex_);
  // runSpecial() copies the handler under the same lock, so a replacement applies to each palette
  // task that has not yet taken its copy.
  palette_ = std::move(handler);
}

void JobEngine::submit(const Request& request) {
  auto job = std::make_shared<Job>();
  job->request = request;
  // Sent before the job is queued, so no worker can answer "done" ahead of "accepted".
  replies_(Reply(request.id, Reply::State::accepted, options_.pid, {}));

  if (request.action == Action::ping) {
    replies_(Reply(request.id, Reply::State::done, options_.pid, {}, std::string("ready")));
    return;
  }
  for (const auto& path : request.paths) {
    job->items.emplace_back(path, Status::waiting, "", std::vector<std::string>{});
  }
  // A preference changed from here on applies to the next job.
  job->settings = Settings::read();
  // Zero or a negative preference falls back to the engine's default.
  job->parallel = job->settings.parallelConversions > 0
                      ? static_cast<unsigned>(job->settings.parallelConversions)
                      : defaultParallel();
  job->parallel = std::min(job->parallel, maxWorkers);
  std::string suffix = request.suffix.value_or("");
  ConversionOptions conversion = job->settings.conversion;
  if (const auto presetId = presetIdFromSuffix(suffix);
      presetId && (request.action == Action::convert || request.action == Action::combine)) {
    std::optional<Preset> preset;
    std::string reason;
    // An unknown preset and a store that throws end the same way: preset stays empty and reason
    // holds the text given to every item.
    try {
      preset = PresetStore().find(*presetId);
      if (!preset) reason = PresetError::notFound(*presetId).what();
    } catch (const std::exception& error) {
      reason = error.what();
    }
    if (!preset) {
      for (auto& item : job->items) {
        item.status = Status::failed;
        item.message = reason;
      }
      engineLog().notice("request " + request.id + " refused: " + reason);
      // This return comes before the queued callback and before jobs_, so a refused preset is
      // never listed as a job and the end sink is not called for it.
      replies_(Reply(request.id, Reply::State::done, options_.pid, job->items,
                     std::string("nothing was converted: ") + reason));
      return;
    }
    // Tasks see the preset's target, while the request keeps its original token, which is what
    // statusOf() reports. The preferences are the base that the preset is applied to.
    suffix = preset->target;
    conversion = preset->applied(conversion);
  }

  std::vector<Task> tasks;
  if (request.action == Action::undo || request.action == Action::palette) {
    // A special task answers no items through finishTask(); runSpecial() replaces the job's whole
    // list instead. This branch comes before the test for empty paths, so an undo or palette
    // request without paths is still queued.
    tasks.push_back(Task{job, {}, 0, true, {}});
  } else if (request.paths.empty()) {
    // Nothing to do: answered at once below.
  } else if (request.action == Action::combine) {
    Task task{job, {}, 0, false, {}};
    // The one task answers every item, so all paths of a combine request end with the same status,
    // message and outputs.
    for (std::size_t i = 0; i < request.paths.size(); ++i) task.items.push_back(i);
    task.spec.inputs = request.paths;
    task.spec.suffix = suffix;
    task.spec.options = conversion;
    task.spec.combine = true;
    tasks.push_back(std::move(task));
  } else {
    for (std::size_t i = 0; i < request.paths.size(); ++i) {
      // Here the item index and the task index are the same: the third path gives items {2} and
      // index 2.
      Task task{job, {i}, i, false, {}};
      task.spec.inputs = {request.paths[i]};
      task.spec.suffix = suffix;
      task.spec.options = conversion;
      tasks.push_back(std::move(task));
    }
  }
  // The size fixes how many tasks the job has: three paths give three zeros for convert and a
  // single one for combine. It must be set before queueing, as finishTask() compares ended with
  // it.
  job->fractions.assign(tasks.size(), 0.0);

  if (tasks.empty()) {
    replies_(Reply(request.id, Reply::State::done, options_.pid, {}, std::string("nothing to do")));
    return;
  }
  // Before any task can start; a request refused below is answered "done" like any other.
  if (options_.queued) options_.queued(request);
  {
    // The bound is tested and the tasks are added under one lock, so two requests arriving
    // together cannot both take the last places.
    std::unique_lock lock(mutex_);
    // A request is taken whole or not at all. With a bound of 20000 and 19999 waiting, one more
    // task fits and two are refused. Tasks already taken by a worker are no longer in queue_ and
    // do not count.
    if (queue_.size() + tasks.size() > options_.maxQueuedTasks) {
      const std::string reason = "the converter already has " + std::to_string(queue_.size()) +
                                 " items waiting; try again once they are done";
      // Released before logging and replying, so that the sink does not run under mutex_. The
      // items can be changed without the lock because the job was never put in jobs_.
      lock.unlock();
      for (auto& item : job->items) {
        item.status = Status::failed;
        item.message = reason;
      }
      engineLog().error("request " + request.id + " refused: " + reason);
      replies_(Reply(request.id, Reply::State::done, options_.pid, job->items,
                     std::string("nothing was converted: the converter is busy")));
      return;
    }
    // The job is listed in the same locked step as its tasks are queued, so cancel() and jobs()
    // never miss a job whose tasks can already run.
    jobs_.push_back(job);
    for (auto& task : tasks) queue_.push_back(std::move(task));
    // More workers when this job may run more children at once than there are workers.
    while (!stopping_ && workers_.size() < job->parallel) workers_.emplace_back([this] { work(); });
  }
  wake_.notify_all();
}

// Only sets a flag. The job stays listed until its waiting tasks have been taken in turn and ended
// by the test at the top of runTask().
bool JobEngine::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  for (auto& job : jobs_) {
    if (job->request.id == id) {
      job->cancel = true;
      return true;
    }
  }
  return false;
}

// The caller must hold mutex_: fractions and the counters change under it, and it is not locked
// here because jobs() and the progress callback already hold it.
JobStatus JobEngine::statusOf(const Job& job) const {
  JobStatus status;
  status.id = job.request.id;
  status.action = job.request.action;
  status.suffix = job.request.suffix.value_or("");
  status.paths = job.request.paths;
  status.tasks = job.fractions.size();
  status.tasksEnded = job.ended;
  status.tasksStarted = job.tasksTaken;
  double sum = 0;
  for (double fraction : job.fractions) sum += fraction;
  // The plain mean over tasks: fractions of 1.0, 0.5 and 0 give 0.5. A task that ended counts as
  // 1.0 even when it failed.
  status.progress = job.fractions.empty() ? 1.0 : sum / static_cast<double>(job.fractions.size());
  status.seconds = std::chrono::duration<double>(Clock::now() - job.started).count();
  status.quiet = job.request.quiet;
  status.cancelled = job.cancel;
  return status;
}

std::vector<JobStatus> JobEngine::jobs() const {
  std::lock_guard lock(mutex_);
  std::vector<JobStatus> all;
  for (const auto& job : jobs_) all.push_back(statusOf(*job));
  return all;
}

bool JobEngine::idle() const {
  std::lock_guard lock(mutex_);
  // This can turn true just before the last "done" reply goes out, since endJob() removes the job
  // first.
  return jobs_.empty() && queue_.empty();
}

bool JobEngine::madeByThisEngine(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return made_.contains(path);
}

void JobEngine::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      // The next task starts when its job's limit allows one more conversion beside those
      // running (of any job): with parallel-conversions 1, never two children at once. Undo and
      // palette tasks run no conversion and wait for none.
      wake_.wait(lock, [this] {
        // Only the front of the queue is considered, which keeps the order of arrival. If its job
        // allows 2 and 4 are running, everything behind it waits until running_ falls to 1, even a
        // job that allows 8.
        return stopping_ || (!queue_.empty() && (queue_.front().special ||
                                                 running_ < queue_.front().job->parallel));
      });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the same lock as the removal, so two workers cannot both claim the last free
      // slot.
      if (!task.special) ++running_;
      ++task.job->tasksTaken;
    }
    // An exception leaving a thread's function would end the whole process, so whatever a task
    // throws becomes its "failed" answer.
    try {
      if (task.special) {
        runSpecial(task.job);
      } else {
        runTask(task);
      }
    } catch (const std::exception& error) {
      finishTask(task, Status::failed, error.what(), {});
    } catch (...) {
      finishTask(task, Status::failed, "an unexpected error", {});
    }
    if (!task.special) {
      {
        std::lock_guard lock(mutex_);
        --running_;
      }
      // The freed slot may let the next front task start, and its job may allow more than the
      // previous one did, so all sleeping workers test again.
      wake_.notify_all();
    }
  }
}

// Every way out either calls finishTask() once or throws, in which case work() calls it. The steps
// go from cheap tests to lasting effects: the destination is settled only for an accepted task,
// and sources are touched last.
void JobEngine::runTask(Task& task) {
  Job& job = *task.job;
  // This is where the waiting tasks of a cancelled job end, without a child.
  if (job.cancel) return finishTask(task, Status::failed, "cancelled", {});
  TaskSpec& spec = task.spec;
  for (const auto& input : spec.inputs) {
    if (inputKind(input) == InputKind::missing) {
      return finishTask(task, Status::failed, named(input) + " is not there any more", {});
    }
  }
  const auto choice = registry_.choose(spec);
  // No choice means no converter knew the task; a choice with a refused verdict means one knew it
  // and declined, so its own reason is given.
  if (!choice) return finishTask(task, Status::notConverted, Registry::noConverterReason(spec), {});
  if (!choice->verdict.accepted) {
    return finishTask(task, Status::notConverted, choice->verdict.reason, {});
  }

  // Taken before the child can read anything, so a change at any time during the conversion shows
  // up in the later comparison.
  std::vector<Outputs::Snapshot> before;
  for (const auto& input : spec.inputs) before.push_back(Outputs::snapshot(input));
  const Settings& settings = job.settings;
  try {
    spec.destination = Outputs::destinationFor(spec.inputs, settings);
  } catch (const std::exception& error) {
    const std::string which = settings.outputLocation == OutputLocation::subfolder
                                  ? "the subfolder for converted files"
                                  : "the folder for converted files";
    return finishTask(task, Status::failed, which + " cannot be used: " + error.what(), {});
  }
  Outputs::Stage stage;
  try {
    // Once the stage exists, each early exit before place() must discard the workspace.
    stage = Outputs::stage(spec.destination, options_.recordsFolder);
    spec.workspace = stage.path();
  } catch (const std::exception& error) {
    return finishTask(task, Status::failed,
                      "nothing can be written in the folder “" + spec.destination + "”: " +
                          std::string(error.what()),
                      {});
  }

  const std::size_t index = task.index;
  // Captures this frame's locals by reference, so the runner must not call it after returning. The
  // status is copied under the lock and the sink called outside it, so the sink may query the
  // engine.
  auto onProgress = [&](double fraction) {
    JobStatus status;
    {
      std::lock_guard lock(mutex_);
      // In a job of four tasks, 0.5 here moves the job's total by 0.125.
      job.fractions[index] = fraction;
      status = statusOf(job);
    }
    if (progress_) progress_(status);
  };
  ChildResult result;
  try {
    // The cancel flag goes in by reference, so a cancel() made while the runner works is seen
    // there.
    result = options_.runner(std::string(choice->converter->name()), spec,
                             choice->converter->limits(spec), onProgress, job.cancel);
  } catch (...) {
    // The exception goes on to work(), which makes the "failed" answer; the staging folder has to
    // go first, as its path is known only here.
    Outputs::discard(spec.workspace);
    throw;
  }
  switch (result.outcome) {
    case ChildResult::Outcome::cancelled:
      Outputs::discard(spec.workspace);
      return finishTask(task, Status::failed, "cancelled", {});
    case ChildResult::Outcome::failed:
      Outputs::discard(spec.workspace);
      return finishTask(task, Status::failed, result.message, {});
    case ChildResult::Outcome::notConverted:
      Outputs::discard(spec.workspace);
      return finishTask(task, Status::notConverted, result.message, {});
    case ChildResult::Outcome::finished: break;
  }
  for (std::size_t i = 0; i < spec.inputs.size(); ++i) {
    // If an input changed, the result may mix old and new content, so it is dropped before
    // anything reaches the destination.
    if (!(Outputs::snapshot(spec.inputs[i]) == before[i])) {
      Outputs::discard(spec.workspace);
      return finishTask(task, Status::failed,
                        named(spec.inputs[i]) +
                            " changed while it was being converted; nothing was written",
                        {});
    }
  }
  // A child that ended well but recorded no output is a failure, not an empty success.
  if (result.outputs.empty()) {
    Outputs::discard(spec.workspace);
    return finishTask(task, Status::failed, "the conversion made nothing", {});
  }
  // Set only for exactly one input that is not a folder, including a combine request with a single
  // file. Several inputs have no one source to name.
  std::optional<std::string> carry;
  if (spec.inputs.size() == 1 && !CorvalinBase::FileOps::isDirectory(spec.inputs.front())) {
    carry = spec.inputs.front();
  }
  const Outputs::Placement placement = Outputs::placementFor(settings, spec.inputs);
  Outputs::Placed placed;
  try {
    placed = Outputs::place(spec.workspace, result.outputs, spec.destination, carry, placement);
  } catch (const std::exception& error) {
    return finishTask(task, Status::failed,
                      "the output could not be put in place: " + std::string(error.what()), {});
  }
  // Starts with the child's own message; later remarks are appended, as in "2 links were left out;
  // the earlier “b.jpg” went to the Trash".
  std::string message = result.message;
  if (!placed.replaced.empty()) {
    message = joined(message, "the earlier " + namesOf(placed.replaced) + " went to the Trash");
  }
  if (!placed.kept.empty()) {
    message = joined(message, namesOf(placed.kept) +
                                  " could not be moved to the Trash and was left as it is; the "
                                  "new file has a free name");
  }
  // Every output was skipped, so the task counts as not converted. Returning here also keeps the
  // source out of the Trash step below.
  if (placed.outputs.empty()) {
    return finishTask(task, Status::notConverted,
                      joined(namesOf(placed.skipped) +
                                 " is there already and was left as it is; nothing was made",
                             message),
                      {});
  }
  if (!placed.skipped.empty()) {
    message = joined(message, namesOf(placed.skipped) + " is there already and was left as it is");
  }
  // A source goes to the Trash only when every output it gave is in place, there and whole, and
  // the source is still as it was read.
  if (settings.afterSuccess == AfterSuccess::trashSource) {
    // Compared a second time, because the source may have changed while the outputs were being
    // placed. One mismatch among several inputs keeps them all.
    bool unchanged = true;
    for (std::size_t i = 0; i < spec.inputs.size(); ++i) {
      unchanged = unchanged && Outputs::snapshot(spec.inputs[i]) == before[i];
    }
    if (placed.skipped.empty() && unchanged && outputsThere(placed.outputs)) {
      for (const auto& input : spec.inputs) {
        // An empty reason means the move worked. A failed move only adds a remark: the outputs are
        // in place, so the task still counts as converted.
        const std::string reason = Outputs::moveToTrash(input);
        message = joined(message, reason.empty() ? named(input) + " was moved to the Trash"
                                                 : named(input) +
                                                       " could not be moved to the Trash: " + reason);
      }
    } else {
      message = joined(message, "the source was kept, as not every output could be checked");
    }
  }
  finishTask(task, Status::converted, message, placed.outputs);
}

// Answers the whole job in one go. The items are built locally without the lock, then swapped in,
// so a slow handler or Trash operation does not block other threads.
void JobEngine::runSpecial(const std::shared_ptr<Job>& job) {
  const Request& request = job->request;
  std::vector<Item> items;
  if (request.action == Action::palette) {
    PaletteHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = palette_;
    }
    // Called on a copy and outside the lock, so the handler may take its time and may itself call
    // setPaletteHandler().
    if (handler) items = handler(request);
    // The reply needs one item per path. A missing handler leaves the list empty and so falls in
    // here too, and a list of the wrong length is replaced entirely.
    if (items.size() != request.paths.size()) {
      items.clear();
      const std::string reason =
          request.suffix == "?" ? "explaining a conversion needs the format window, which is not installed"
                                : "choosing another format needs the format window, which is not installed";
      for (const auto& path : request.paths) items.emplace_back(path, Status::notConverted, reason, std::vector<std::string>{});
    }
  } else {
    for (const auto& path : request.paths) {
      // Restricts undo to paths recorded in made_. A path listed twice in one request is "undone"
      // the first time and "nothing-to-do" the second, as it has been erased by then.
      if (!madeByThisEngine(path)) {
        items.emplace_back(path, Status::nothingToDo,
                           named(path) + " was not made by this converter; it is left as it is",
                           std::vector<std::string>{});
        continue;
      }
      GFile* file = g_file_new_for_path(path.c_str());
      GError* error = nullptr;
      if (g_file_trash(file, nullptr, &error)) {
        {
          std::lock_guard lock(mutex_);
          // Erased only after a successful move, so an undo that failed can be asked for again.
          made_.erase(path);
        }
        items.emplace_back(path, Status::undone, "moved to the Trash", std::vector<std::string>{});
      } else {
        items.emplace_back(path, Status::failed,
                           named(path) + " could not be moved to the Trash: " + error->message,
                           std::vector<std::string>{});
        // The error's text was copied into the item above, so it can be freed now.
        g_clear_error(&error);
      }
      g_object_unref(file);
    }
  }
  {
    std::lock_guard lock(mutex_);
    job->items = std::move(items);
    // Marks all tasks as ended directly, since this path does not go through finishTask().
    job->ended = job->fractions.size();
  }
  endJob(job);
}

// Records one task's answer and ends the job if it was the last. It must be called once per task:
// a second call would throw off the count that decides when the job ends.
void JobEngine::finishTask(Task& task, Status status, const std::string& message,
                           const std::vector<std::string>& outputs) {
  Job& job = *task.job;
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t index : task.items) {
      job.items[index].status = status;
      job.items[index].message = message;
      job.items[index].outputs = outputs;
    }
    // Recorded before the "done" reply can go out, so an undo sent in response to that reply finds
    // its outputs.
    for (const auto& output : outputs) made_.insert(output);
    job.fractions[task.index] = 1.0;
    ++job.ended;
    // Decided under the lock, so when two workers finish together exactly one of them sees the
    // count complete.
    last = job.ended == job.fractions.size();
  }
  if (status == Status::failed) {
    // Special tasks carry no inputs, hence the "?" in place of a path.
    engineLog().notice("request " + job.request.id + ": " +
                       (task.spec.inputs.empty() ? std::string("?") : task.spec.inputs.front()) +
                       ": " + message);
  }
  // Called after the lock is released, because endJob() locks the same mutex, which is not
  // recursive.
  if (last) endJob(task.job);
}

void JobEngine::endJob(const std::shared_ptr<Job>& job) {
  JobResult result;
  {
    std::lock_guard lock(mutex_);
    // Removed before the reply is sent, so whoever reacts to "done" no longer finds the job in
    // jobs(), and cancel() answers false for it.
    std::erase(jobs_, job);
    result.request = job->request;
    // In the request's order, whatever order the workers ended in.
    for (const auto& item : job->items) {
      for (const auto& output : item.outputs) {
        // A combine request repeats its outputs on every item: three paths made into one PDF list
        // it three times, but it is kept here once.
        if (std::find(result.outputs.begin(), result.outputs.end(), output) == result.outputs.end()) {
          result.outputs.push_back(output);
        }
      }
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - job->started).count();
    result.cancelled = job->cancel;
    std::size_t converted = 0;
    for (const auto& item : job->items) converted += item.status == Status::converted ? 1 : 0;
    std::string message;
    if (job->request.action == Action::undo) {
      message = "undo done";
    } else if (job->request.action == Action::palette) {
      message = "palette answered";
    } else {
      // Counts only converted items, so failed and not-converted ones show as the difference: "2
      // of 3 items converted".
      message = std::to_string(converted) + " of " + std::to_string(job->items.size()) +
                (job->items.size() == 1 ? " item" : " items") + " converted";
    }
    result.reply = Reply(job->request.id, Reply::State::done, options_.pid, job->items, message);
  }
  // Both sinks run without the lock, the reply before the end sink, so the requester is answered
  // before any notification is made.
  replies_(result.reply);
  if (ended_) ended_(result);
}

}  // namespace CorvalinApp
