// SPDX-License-Identifier: GPL-3.0-or-later
// The job engine's own rules, with a runner of the suite's own in place of the isolated children
// (no decoder runs): which items a task answers for convert and combine, what each way a task
// ends gives its items, the bound of the queue, cancelling, inputs that change while converting,
// and outputs reported in the request's order whatever order the tasks end in.
#include "CorvalinApp/Jobs/JobEngine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "AppTests/Replies.h"
#include "AppTests/Scratch.h"

namespace {

using namespace CorvalinApp;
using namespace CorvalinBase::RequestChannel;

// Takes every task whose suffix is "t" (convert) or "all" (combine); what it does is the runner's.
class TestConverter final : public Converter {
 public:
  std::string_view name() const override { return "test"; }
  std::optional<Verdict> accepts(const TaskSpec& task) const override {
    if (task.suffix == "refused") return Verdict::refuse("the test converter refuses it");
    if (task.suffix == (task.combine ? "all" : "t")) return Verdict::take();
    return std::nullopt;
  }
  std::vector<CorvalinBase::FinderMenu::Target> targets(std::span<const std::string>) const override {
    return {};
  }
  void convert(const TaskSpec&, Workspace&) const override {
    throw ConversionError("the test converter runs only through a runner");
  }
};

using AppTests::Replies;

// What the suite's runner does with a task, by the name of its first input.
ChildResult writeOutput(const TaskSpec& task, const std::string& name) {
  AppTests::writeText(task.workspace + "/" + name, "made from " + task.inputs.front());
  ChildResult result;
  result.outcome = ChildResult::Outcome::finished;
  result.outputs = {name};
  return result;
}

class JobEngineTest : public ::testing::Test {
 protected:
  void start(JobEngine::Runner runner, std::size_t maxQueued = 100, unsigned workers = 2) {
    JobEngine::Options options;
    options.workers = workers;
    options.maxQueuedTasks = maxQueued;
    options.recordsFolder = state / "records";
    options.runner = std::move(runner);
    registry.add(std::make_shared<TestConverter>());
    engine = std::make_unique<JobEngine>(registry, options,
                                         [this](const Reply& r) { replies.post(r); },
                                         [this](const JobResult& r) {
                                           std::lock_guard lock(mutex);
                                           results.push_back(r);
                                           ended.notify_all();
                                         });
  }

  // The results of ended jobs, once there are `count` (the end sink is called after "done").
  std::vector<JobResult> endedJobs(std::size_t count) {
    std::unique_lock lock(mutex);
    ended.wait_for(lock, std::chrono::minutes(1), [&] { return results.size() >= count; });
    return results;
  }

  std::string file(const std::string& name) {
    AppTests::writeText(files / name, name);
    return files / name;
  }

  Reply run(Action action, std::vector<std::string> paths, std::string suffix) {
    const std::string id = "J-" + std::to_string(++serial);
    engine->submit(Request(id, action, std::move(paths), std::move(suffix), true));
    return replies.waitDone(id);
  }

  AppTests::Scratch files;
  AppTests::Scratch state;
  Registry registry;
  Replies replies;
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<JobResult> results;
  std::unique_ptr<JobEngine> engine;
  int serial = 0;
};

// Each way a task ends, and what its item says; a convert request has one task per path.
TEST_F(JobEngineTest, EachWayATaskEndsGivesItsItem) {
  start([](const std::string&, const TaskSpec& task, const Limits&,
           const std::function<void(double)>&, const std::atomic<bool>&) {
    const std::string name = lastComponent(task.inputs.front());
    ChildResult result;
    if (name == "fails.x") {
      result.outcome = ChildResult::Outcome::failed;
      result.message = "it broke";
    } else if (name == "refuses.x") {
      result.outcome = ChildResult::Outcome::notConverted;
      result.message = "not this one";
    } else if (name == "empty.x") {
      result.outcome = ChildResult::Outcome::finished;
    } else if (name == "changes.x") {
      AppTests::writeText(task.inputs.front(), "changed while it was converted");
      return writeOutput(task, "changes.out");
    } else {
      return writeOutput(task, baseName(name) + ".out");
    }
    return result;
  });
  struct Case {
    std::string name;
    Status status;
    std::string message;
    std::vector<std::string> outputs;  // names in the files' folder
  } const cases[] = {
      {"good.x", Status::converted, "", {"good.out"}},
      {"fails.x", Status::failed, "it broke", {}},
      {"refuses.x", Status::notConverted, "not this one", {}},
      {"empty.x", Status::failed, "the conversion made nothing", {}},
      {"changes.x", Status::failed,
       "“changes.x” changed while it was being converted; nothing was written", {}},
      {"gone.x", Status::failed, "“gone.x” is not there any more", {}},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back(c.name == "gone.x" ? files / c.name : file(c.name));
  const Reply reply = run(Action::convert, paths, "t");
  ASSERT_EQ(reply.items.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply.items[i].path, paths[i]);
    EXPECT_EQ(reply.items[i].status, c.status);
    EXPECT_EQ(reply.items[i].message, c.message);
    std::vector<std::string> expected;
    for (const auto& name : c.outputs) expected.push_back(files / name);
    EXPECT_EQ(reply.items[i].outputs, expected);
  }
  EXPECT_EQ(reply.message, "1 of 6 items converted");
  // No staging folder is left beside the outputs, whatever the tasks did.
  for (const auto& name : AppTests::listing(files.path())) {
    EXPECT_EQ(name.find(".corvalin"), std::string::npos) << name;
  }
}

// Which requests are answered by which tasks: the runner sees one task a path for convert, one
// task of every path for combine, and none for a refusal or an unknown target.
TEST_F(JobEngineTest, ConvertGivesATaskAPathAndCombineOneTaskForAll) {
  std::mutex seenMutex;
  std::vector<std::vector<std::string>> seen;
  start([&](const std::string& converter, const TaskSpec& task, const Limits&,
            const std::function<void(double)>&, const std::atomic<bool>&) {
    EXPECT_EQ(converter, "test");
    {
      std::lock_guard lock(seenMutex);
      seen.push_back(task.inputs);
    }
    return writeOutput(task, task.combine ? "all.out" : baseName(task.inputs.front()) + ".out");
  });
  const std::vector<std::string> paths = {file("a.x"), file("b.x"), file("c.x")};
  struct Case {
    const char* name;
    Action action;
    std::string suffix;
    std::size_t tasks;
    std::vector<Status> statuses;
    std::vector<std::vector<std::string>> outputs;
  } const cases[] = {
      {"convert", Action::convert, "t", 3,
       {Status::converted, Status::converted, Status::converted},
       {{files / "a.out"}, {files / "b.out"}, {files / "c.out"}}},
      {"combine", Action::combine, "all", 1,
       {Status::converted, Status::converted, Status::converted},
       {{files / "all.out"}, {files / "all.out"}, {files / "all.out"}}},
      {"refused", Action::convert, "refused", 0,
       {Status::notConverted, Status::notConverted, Status::notConverted},
       {{}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(seenMutex);
      seen.clear();
    }
    const Reply reply = run(c.action, paths, c.suffix);
    ASSERT_EQ(reply.items.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(reply.items[i].status, c.statuses[i]) << reply.items[i].message;
      EXPECT_EQ(reply.items[i].outputs, c.outputs[i]);
    }
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seen.size(), c.tasks);
    if (c.action == Action::combine) {
      EXPECT_EQ(seen.front(), paths);
    }
  }
  EXPECT_EQ(run(Action::convert, paths, "t").items[0].outputs,
            std::vector<std::string>{files / "a 2.out"})
      << "an output never replaces what is there";
}

// A request that would take the queue past its bound is refused whole, at once; nothing runs.
TEST_F(JobEngineTest, ARequestPastTheQueueBoundIsRefusedWhole) {
  std::atomic<int> ran{0};
  start(
      [&](const std::string&, const TaskSpec& task, const Limits&,
          const std::function<void(double)>&, const std::atomic<bool>&) {
        ++ran;
        return writeOutput(task, baseName(task.inputs.front()) + ".out");
      },
      2);
  const Reply refused = run(Action::convert, {file("a.x"), file("b.x"), file("c.x")}, "t");
  EXPECT_EQ(refused.message, "nothing was converted: the converter is busy");
  for (const auto& item : refused.items) {
    EXPECT_EQ(item.status, Status::failed);
    EXPECT_EQ(item.message,
              "the converter already has 0 items waiting; try again once they are done");
  }
  EXPECT_EQ(ran, 0);
  const Reply fits = run(Action::convert, {file("a.x"), file("b.x")}, "t");
  EXPECT_EQ(fits.message, "2 of 2 items converted");
  EXPECT_EQ(ran, 2);
}

// Cancelling ends the running task through its flag and answers the waiting ones without running
// them; the job's other items are not converted.
TEST_F(JobEngineTest, CancellingEndsTheRunningTaskAndAnswersTheWaitingOnes) {
  std::atomic<int> started{0};
  start(
      [&](const std::string&, const TaskSpec&, const Limits&, const std::function<void(double)>&,
          const std::atomic<bool>& cancel) {
        ++started;
        while (!cancel) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ChildResult result;
        result.outcome = ChildResult::Outcome::cancelled;
        return result;
      },
      100, 1);
  const std::string id = "J-cancel";
  engine->submit(Request(id, Action::convert, {file("a.x"), file("b.x"), file("c.x")}, "t", true));
  while (started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(engine->cancel(id));
  const Reply reply = replies.waitDone(id);
  for (const auto& item : reply.items) {
    EXPECT_EQ(item.status, Status::failed);
    EXPECT_EQ(item.message, "cancelled");
  }
  EXPECT_EQ(started, 1) << "a cancelled job's waiting tasks never run";
  const auto jobs = endedJobs(1);
  EXPECT_FALSE(engine->cancel(id)) << "an ended job is not there to cancel";
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs.front().cancelled);
}

// The first task ends last, yet the job's outputs come in the request's order.
TEST_F(JobEngineTest, OutputsComeInTheRequestsOrderWhateverOrderTasksEndIn) {
  start([&](const std::string&, const TaskSpec& task, const Limits&,
            const std::function<void(double)>& progress, const std::atomic<bool>&) {
    progress(0.5);
    if (lastComponent(task.inputs.front()) == "first.x") {
      // Waits until the other task has ended.
      for (;;) {
        const auto jobs = engine->jobs();
        if (!jobs.empty() && jobs.front().tasksEnded == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return writeOutput(task, baseName(task.inputs.front()) + ".out");
  });
  const Reply reply = run(Action::convert, {file("first.x"), file("second.x")}, "t");
  EXPECT_EQ(reply.message, "2 of 2 items converted");
  const auto jobs = endedJobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs.front().outputs,
            (std::vector<std::string>{files / "first.out", files / "second.out"}));
}

}  // namespace
