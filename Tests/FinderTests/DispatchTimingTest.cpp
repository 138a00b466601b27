// SPDX-License-Identifier: GPL-3.0-or-later
// The dispatcher's timing table on a fake clock: every step runs at exactly its scheduled time,
// instantly, so each row of the table is checked to the microsecond. The transport and the
// launcher are fakes too: a converter that listens from a given moment and answers a given delay
// after the first post it receives. DispatchTest runs one case of each path against a real bus.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include "CorvalinBase/RequestChannel.h"
#include "CorvalinFinder/FinderSync.h"

namespace {

using namespace CorvalinFinder;
using namespace CorvalinBase;
using Kind = DispatchEvent::Kind;
using RequestChannel::PostResult;

// Microseconds in one second, the unit of the fake clock. Tests with two requests hide it behind a
// local of the same name that holds a request id.
constexpr std::int64_t second = 1'000'000;

// Time stands still except in run(), which jumps from one due time to the next, so code inside a
// step sees exactly the moment it was scheduled for.
class FakeClock final : public Clock {
 public:
  std::int64_t nowMicroseconds() const override { return now_; }
  // Takes milliseconds but keeps microseconds: after(1000) called at 1'000'000 is due at
  // 2'000'000. The step is only queued, even with a delay of 0, so it runs after the current step
  // has returned.
  void after(std::int64_t milliseconds, std::function<void()> step) override {
    steps_.push({now_ + milliseconds * 1000, order_++, std::move(step)});
  }
  // Runs the steps in time order (steps due together in the order they were scheduled), each with
  // the clock at its due time, until none is left.
  void run() {
    // The guard ends the loop after 100000 steps, so a dispatch that kept scheduling itself would
    // fail its test's expectations instead of hanging the suite.
    for (int guard = 0; !steps_.empty() && guard < 100000; ++guard) {
      // Copied and popped before it runs: top() refers into the queue, and the step may itself
      // push new steps, which would move the elements under that reference.
      Step step = steps_.top();
      steps_.pop();
      now_ = step.due;
      step.run();
    }
  }

 private:
  struct Step {
    std::int64_t due;
    std::uint64_t order;
    std::function<void()> run;
    // Orders by due time, then by scheduling number. std::priority_queue makes no promise about
    // equal elements, so without the number steps due together could run in any order.
    bool operator>(const Step& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };
  // std::greater puts the earliest step on top; the default comparison would hand out the latest
  // one first.
  std::priority_queue<Step, std::vector<Step>, std::greater<>> steps_;
  std::int64_t now_ = 0;
  std::uint64_t order_ = 0;
};

// How the converter behaves in one case.
struct Converter {
  // The times here are in microseconds. The tests fill this struct by position, as in {0, 500'000,
  // 100'000}, so the order of the fields matters to every such initializer.
  std::optional<std::int64_t> listensFrom = 0;  // absent: never runs unless launched
  // Also how long the launch report takes, even when the converter was already running.
  std::int64_t startDelay = 500'000;            // from a launch until it listens
  std::optional<std::int64_t> answerDelay;      // after the first post it receives; absent: never
  bool answersUnderAnotherId = false;
  std::string answerText = "{}";
  // A failed launch leaves listensFrom as it was, so a converter that was absent stays absent and
  // every post is lost.
  bool launchFails = false;
};

// The request channel and the launcher as the dispatcher sees them, with the converter behind.
class FakeWorld final : public Transport, public Launcher {
 public:
  FakeWorld(std::shared_ptr<FakeClock> clock, Converter converter)
      : clock_(std::move(clock)), converter_(std::move(converter)) {}

  // When set, post() returns it before recording anything, so a refused post shows up neither in
  // calls nor in posts.
  std::optional<PostResult> refuseWith;
  std::vector<std::string> calls;  // "observe", "post", "remove", in order
  // posts holds each post that was not refused; received holds only those made while the converter
  // was listening.
  std::map<std::string, std::vector<std::int64_t>> posts, received;
  std::vector<std::int64_t> launches;

  // A post that nobody hears still returns posted, as on a real bus: the dispatcher can learn of a
  // listening converter only through a reply.
  PostResult post(const RequestChannel::Request& request) override {
    if (refuseWith) return *refuseWith;
    calls.push_back("post");
    posts[request.id].push_back(clock_->nowMicroseconds());
    texts_.insert(RequestChannel::encode(request));
    const auto& from = converter_.listensFrom;
    // The comparison is strict, so a post at the very moment listening begins is heard. After a
    // launch at 1 s with a start delay of 0.5 s, listening begins at 1.5 s: the post at 0 is lost
    // and the one at 2 s is received.
    if (!from || clock_->nowMicroseconds() < *from) return PostResult::posted;  // lost
    auto& seen = received[request.id];
    seen.push_back(clock_->nowMicroseconds());
    // Only the first post received under an id schedules an answer; re-posts of the same request
    // are recorded but bring no second reply.
    if (seen.size() == 1 && converter_.answerDelay) {
      const std::string name = RequestChannel::replyName(
          converter_.answersUnderAnotherId ? request.id + "-OTHER" : request.id);
      // The reply name is captured by copy, while the observers are looked up at delivery, so a
      // listener removed in the meantime gets nothing.
      clock_->after(*converter_.answerDelay / 1000, [this, name] { deliver(name); });
    }
    return PostResult::posted;
  }

  // Tokens count up from 1 and are not reused, so removing an old token cannot hit a newer
  // observer.
  std::optional<Token> addObserver(std::string_view name, RequestChannel::ObserverBlock block) override {
    calls.push_back("observe");
    observers_[++lastToken_] = {std::string(name), std::move(block)};
    return Token{lastToken_};
  }

  // Recorded before the lookup, so a second removal of the same token would appear in calls
  // although erase finds nothing.
  void removeObserver(Token token) override {
    calls.push_back("remove");
    observers_.erase(token.id);
  }

  // The report comes through the clock, not from within this call, so the dispatcher has finished
  // its current step before it hears the outcome.
  void openInBackground(Report report) override {
    launches.push_back(clock_->nowMicroseconds());
    if (converter_.launchFails) {
      clock_->after(20, [report] { report({LaunchResult::Kind::failed, "no such file"}); });
      return;
    }
    // Decided before listensFrom is changed below and captured by value; read at report time, a
    // freshly started converter would look as if it had been running all along.
    const bool running = converter_.listensFrom && *converter_.listensFrom <= clock_->nowMicroseconds();
    if (!running) converter_.listensFrom = clock_->nowMicroseconds() + converter_.startDelay;
    clock_->after(converter_.startDelay / 1000, [report, running] {
      report({running ? LaunchResult::Kind::alreadyRunning : LaunchResult::Kind::activated, {}});
    });
  }

  // Posts the converter's answer under name to whoever observes it now.
  void deliver(const std::string& name) {
    // The matching blocks are copied out first, because a block may remove its observer, which
    // would invalidate the iteration and destroy the function being run.
    std::vector<RequestChannel::ObserverBlock> blocks;
    for (const auto& [token, observer] : observers_) {
      if (observer.first == name) blocks.push_back(observer.second);
    }
    for (const auto& block : blocks) block(converter_.answerText);
  }

  std::size_t observing() const { return observers_.size(); }
  std::size_t distinctTexts() const { return texts_.size(); }

 private:
  std::shared_ptr<FakeClock> clock_;
  Converter converter_;
  std::map<std::uint64_t, std::pair<std::string, RequestChannel::ObserverBlock>> observers_;
  std::uint64_t lastToken_ = 0;
  // Encoded requests as a set: identical re-posts collapse into one entry, so a size of 1 after a
  // single dispatch proves that the text did not change.
  std::set<std::string> texts_;
};

// A dispatcher wired to the fakes. The members are declared in the order in which the constructor
// needs them: the world takes the clock, and the sync takes both. The event observer captures
// this, so the object must stay where it was built.
struct Dispatching {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeWorld> world;
  std::unique_ptr<CorvalinFinderSync> sync;
  std::vector<DispatchEvent> events;

  // The same world serves as transport and launcher, so that a launch changes what later posts
  // meet.
  explicit Dispatching(Converter converter)
      : world(std::make_shared<FakeWorld>(clock, std::move(converter))),
        sync(std::make_unique<CorvalinFinderSync>(Dispatcher{clock, world, world})) {
    sync->setDispatchObserver([this](const DispatchEvent& event) { events.push_back(event); });
  }

  std::string send(const std::string& path = "/p/a.png") {
    RequestChannel::Request request("ID-" + std::to_string(++count_), RequestChannel::Action::convert,
                                    {path}, "jpg", false);
    sync->send(request);
    return request.id;
  }

  // Collects several kinds in one pass over the events, so first posts and re-posts come out as
  // one list in the order they happened.
  std::vector<double> times(const std::string& id, std::initializer_list<Kind> kinds) const {
    std::vector<double> found;
    for (const auto& event : events) {
      for (Kind kind : kinds) {
        if (event.requestId == id && event.kind == kind) found.push_back(event.seconds);
      }
    }
    return found;
  }

  std::optional<DispatchEvent> last(const std::string& id, Kind kind) const {
    std::optional<DispatchEvent> found;
    for (const auto& event : events) {
      if (event.requestId == id && event.kind == kind) found = event;
    }
    return found;
  }

 private:
  int count_ = 0;
};

// Whole seconds divide exactly, 2'000'000 giving 2.0, which is why the tests can compare these
// doubles with EXPECT_EQ.
std::vector<double> seconds(const std::vector<std::int64_t>& micros) {
  std::vector<double> result;
  for (auto t : micros) result.push_back(static_cast<double>(t) / second);
  return result;
}

// Every path through the timing table. Times are seconds after send().
TEST(DispatchTiming, Table) {
  struct Case {
    const char* name;
    Converter converter;
    std::vector<double> posts;     // the first post and every re-post
    std::vector<double> launches;  // where the converter is asked to open
    double stop;
    DispatchOutcome outcome;
  };
  // Nothing at 1 s: that step asks for the launch instead of posting. The first post and 15
  // re-posts, from 2 s to 16 s, make 16.
  const std::vector<double> allPosts = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // In the last row the launch at 1 s plus 15 s of starting has the converter listening at 16 s,
  // just in time for the last post; its answer at 16.5 s comes before the final step at 17 s.
  const Case cases[] = {
      {"running, answers at 0.1: one post, no launch, stop at the first check",
       {0, 500'000, 100'000}, {0}, {}, 1, DispatchOutcome::answered},
      {"running, answers at 1.2: opened anyway at 1, posted once, stop at 2",
       {0, 500'000, 1'200'000}, {0}, {1}, 2, DispatchOutcome::answered},
      {"not running, started at 1, answers 0.5 after the post at 2: stop at 3",
       {std::nullopt, 500'000, 500'000}, {0, 2}, {1}, 3, DispatchOutcome::answered},
      {"not running, starts slowly (5.2 s), answers at once: posts until 7, stop at 8",
       {std::nullopt, 5'200'000, 0}, {0, 2, 3, 4, 5, 6, 7}, {1}, 8, DispatchOutcome::answered},
      {"an unreadable answer counts all the same",
       {0, 500'000, 300'000, false, "not JSON at all"}, {0}, {}, 1, DispatchOutcome::answered},
      {"running but answering under another id: 16 posts, stop at 17",
       {0, 500'000, 0, true}, allPosts, {1}, 17, DispatchOutcome::noAnswer},
      {"running, never answering: 16 posts, stop at 17",
       {0, 500'000, std::nullopt}, allPosts, {1}, 17, DispatchOutcome::noAnswer},
      {"the launch fails: ignored, the re-posts go on",
       {std::nullopt, 500'000, 0, false, "{}", true}, allPosts, {1}, 17, DispatchOutcome::noAnswer},
      {"listening only from 16 s, answering at 16.5: stop at 17, answered",
       {std::nullopt, 15'000'000, 500'000}, allPosts, {1}, 17, DispatchOutcome::answered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatching run(c.converter);
    const auto id = run.send();
    // Drains the whole queue, so the expectations below see the finished dispatch with no real
    // time spent.
    run.clock->run();
    EXPECT_EQ(run.times(id, {Kind::posted, Kind::postedAgain}), c.posts);
    EXPECT_EQ(seconds(run.world->posts[id]), c.posts) << "what reached the transport";
    EXPECT_EQ(run.times(id, {Kind::noAnswerYet}), c.launches);
    EXPECT_EQ(seconds(run.world->launches), c.launches) << "opened at most once, at the first check";
    const auto stopped = run.last(id, Kind::stopped);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->seconds, c.stop);
    EXPECT_EQ(stopped->outcome, c.outcome);
    EXPECT_EQ(run.sync->dispatchesInFlight(), 0u);
    EXPECT_EQ(run.world->observing(), 0u) << "the listener is removed when the dispatch stops";
    EXPECT_EQ(run.world->distinctTexts(), 1u) << "every post carries the identical text";
    // Each re-post says how many may still follow: 14 after the second post, down to 0.
    std::int64_t left = 15;
    for (const auto& event : run.events) {
      if (event.kind == Kind::postedAgain) {
        EXPECT_EQ(event.left, --left);
      }
    }
    if (!c.launches.empty()) {
      const auto launch = run.last(id, Kind::launch);
      ASSERT_TRUE(launch.has_value()) << "the launch outcome arrives before the dispatch stops";
      // Reads the case's own converter, which still has its initial listensFrom; the world changed
      // only its copy when it was launched.
      EXPECT_EQ(launch->launch->kind, c.converter.launchFails ? LaunchResult::Kind::failed
                                      : c.converter.listensFrom && *c.converter.listensFrom == 0
                                          ? LaunchResult::Kind::alreadyRunning
                                          : LaunchResult::Kind::activated);
    }
  }
}

// A listener registered after the post could miss a quick answer. Comparing the whole list checks
// the order and also that nothing was posted or removed twice.
TEST(DispatchTiming, ListenerIsRegisteredBeforeTheFirstPostAndRemovedOnce) {
  Dispatching run({0, 500'000, 100'000});
  run.send();
  run.clock->run();
  EXPECT_EQ(run.world->calls, (std::vector<std::string>{"observe", "post", "remove"}));
}

TEST(DispatchTiming, RequestsThatCannotTravelStopAtOnce) {
  for (PostResult refusal : {PostResult::tooLarge, PostResult::notEncodable}) {
    SCOPED_TRACE(static_cast<int>(refusal));
    Dispatching run({0, 500'000, 0});
    run.world->refuseWith = refusal;
    const auto id = run.send();
    // Checked before the clock runs, so a dispatch that waited for its first check to stop would
    // fail here.
    EXPECT_EQ(run.sync->dispatchesInFlight(), 0u) << "stopped before send() returns";
    run.clock->run();
    ASSERT_EQ(run.events.size(), 2u);
    EXPECT_EQ(run.events[0].kind, Kind::refused);
    EXPECT_EQ(run.events[0].refusal, refusal);
    EXPECT_EQ(run.events[1].kind, Kind::stopped);
    EXPECT_EQ(run.events[1].outcome, DispatchOutcome::refused);
    EXPECT_EQ(run.events[1].seconds, 0);
    EXPECT_TRUE(run.world->launches.empty());
    EXPECT_EQ(run.world->observing(), 0u);
  }
}

TEST(DispatchTiming, TwoRequestsAnsweredAtOnceBothStopAtTheirFirstCheck) {
  Dispatching run({0, 500'000, 100'000});
  const auto first = run.send("/p/a.png");
  const auto second = run.send("/p/b.png");
  run.clock->run();
  for (const auto& id : {first, second}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(run.last(id, Kind::stopped)->seconds, 1);
    EXPECT_EQ(run.last(id, Kind::stopped)->outcome, DispatchOutcome::answered);
    EXPECT_TRUE(run.times(id, {Kind::noAnswerYet}).empty());
  }
}

// The converter itself stays silent; the one reply is delivered by hand at 2.5 s, between two
// steps, so the first request stops at its next step, 3 s, while the second goes through all 16
// posts.
TEST(DispatchTiming, ReplyToOneRequestDoesNotStopAnother) {
  Dispatching run({0, 500'000, std::nullopt});
  const auto first = run.send("/p/a.png");
  const auto second = run.send("/p/b.png");
  run.clock->after(2500, [&] { run.world->deliver(RequestChannel::replyName(first)); });
  run.clock->run();
  EXPECT_EQ(run.last(first, Kind::stopped)->seconds, 3);
  EXPECT_EQ(run.last(first, Kind::stopped)->outcome, DispatchOutcome::answered);
  EXPECT_EQ(run.last(second, Kind::stopped)->seconds, 17);
  EXPECT_EQ(run.last(second, Kind::stopped)->outcome, DispatchOutcome::noAnswer);
  EXPECT_EQ(run.world->posts[second].size(), 16u);
  EXPECT_EQ(run.world->launches.size(), 2u) << "each request opens the converter once";
}

// Uses a Flag directly, without a dispatcher. Since the world records every removal request, a
// second one would show as another "remove" in calls.
TEST(DispatchTiming, StopTwiceRemovesTheListenerOnce) {
  auto clock = std::make_shared<FakeClock>();
  auto world = std::make_shared<FakeWorld>(clock, Converter{});
  Flag flag(world);
  flag.observer = world->addObserver("name", [](std::string_view) {});
  flag.value = true;
  flag.stop();
  flag.stop();
  EXPECT_EQ(world->calls, (std::vector<std::string>{"observe", "remove"}));
  EXPECT_FALSE(flag.observer.has_value());
  EXPECT_TRUE(flag.value) << "stop leaves value alone";
}

// The reply is queued before the run starts, so the clock goes on to 17.5 s, past the stop at 17
// s, and the delivery finds no observer under that name.
TEST(DispatchTiming, LateRepliesAfterTheStopAreIgnored) {
  Dispatching run({0, 500'000, std::nullopt});
  const auto id = run.send();
  run.clock->after(17'500, [&] { run.world->deliver(RequestChannel::replyName(id)); });
  run.clock->run();
  EXPECT_EQ(run.last(id, Kind::stopped)->outcome, DispatchOutcome::noAnswer);
  EXPECT_FALSE(run.last(id, Kind::answered).has_value()) << "nobody listens after 17 s";
}

}  // namespace
