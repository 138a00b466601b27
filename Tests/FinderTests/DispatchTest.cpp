// SPDX-License-Identifier: GPL-3.0-or-later
// The dispatcher's course in real time, against a real private dbus-daemon and a test converter
// (FinderTestPeer) that the bus starts by activation: one case for each path through the timing
// table, whose every row is checked exactly on a fake clock in DispatchTimingTest.
//
// Each case needs a bus of its own (whether the converter already runs is part of the case), and
// the session connection is made once per process, so every case runs as a child process of this
// test (the same binary, filtered to that case). The children run side by side, so the suite
// takes about as long as its longest case (17 s) rather than the sum.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CorvalinBase/Bytes.h"
#include "CorvalinBase/RequestChannel.h"
#include "CorvalinFinder/FinderSync.h"
#include "FinderTests/PrivateBus.h"

namespace {

using namespace CorvalinFinder;
using namespace CorvalinBase;
using Kind = DispatchEvent::Kind;

constexpr const char* childVariable = "CORVALIN_DISPATCH_CHILD";

// What the test converter wrote down: per request id, the times (seconds since the case's t0) of
// the posts it received and the replies it sent; and the times it was started.
struct PeerLog {
  std::vector<double> starts;
  std::map<std::string, std::vector<double>> posts, replies;
};

PeerLog readPeerLog(const std::string& path, gint64 t0) {
  PeerLog log;
  std::ifstream in(path);
  std::string event, id;
  long long micros = 0;
  while (in >> event >> id >> micros) {
    const double t = static_cast<double>(micros - t0) / 1e6;
    if (event == "start") log.starts.push_back(t);
    if (event == "post") log.posts[id].push_back(t);
    if (event == "reply") log.replies[id].push_back(t);
  }
  return log;
}

// What a time checked may be late by beyond what the main loop measured of itself: a timer's own
// delay. What the test converter does is later still by the start of a process through D-Bus
// activation, which a loaded machine can stretch by a second: its times get that room
// (peerLateness).
constexpr double timerLateness = 0.45;
constexpr double peerLateness = 1.5;
constexpr guint lagTickMilliseconds = 20;

// One case's world: its own bus whose service folder starts the test converter.
class DispatchCase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(childVariable) == nullptr) GTEST_SKIP() << "runs as a child of Dispatch.Cases";
    bus_ = std::make_unique<FinderTests::PrivateBus>();
    peerLog_ = bus_->directory() + "/peer.log";
    bus_->addService(std::string(Corvalin::bundleIdentifier), {CORVALIN_TEST_PEER, peerLog_});
    sync_ = std::make_unique<CorvalinFinderSync>();
    sync_->setDispatchObserver([this](const DispatchEvent& event) { events_.push_back(event); });
  }

  void startConverter() { ASSERT_EQ(bus_->startService(std::string(Corvalin::bundleIdentifier)), 1u); }

  void TearDown() override {
    if (lagWatch_ != 0) g_source_remove(lagWatch_);
  }

  // Sends a conversion of one file with this name and returns the request id.
  std::string send(const std::string& fileName) {
    RequestChannel::Request request(newUUIDText(), RequestChannel::Action::convert,
                                    {"/tmp/corvalin-dispatch/" + fileName}, "jpg", false);
    if (t0_ == 0) {
      t0_ = g_get_monotonic_time();
      watchLag();
    }
    sync_->send(request);
    return request.id;
  }

  // Timers never fire early; a loaded machine makes them late, the dispatcher's as much as any
  // other of this main loop. A ticker of the same loop measures how late it ran, and every time
  // checked gets that much room besides its own.
  void watchLag() {
    lastTick_ = g_get_monotonic_time();
    lagWatch_ = g_timeout_add(lagTickMilliseconds, [](gpointer self) -> gboolean {
      auto* test = static_cast<DispatchCase*>(self);
      const gint64 now = g_get_monotonic_time();
      const double late =
          static_cast<double>(now - test->lastTick_) / 1e6 - lagTickMilliseconds / 1e3;
      test->lag_ = std::max(test->lag_, late);
      test->lastTick_ = now;
      return G_SOURCE_CONTINUE;
    }, this);
  }

  void expectAround(double actual, double expected, const char* what,
                    double lateness = timerLateness) const {
    SCOPED_TRACE(std::string(what) + " (this main loop ran up to " + std::to_string(lag_) +
                 " s late)");
    EXPECT_GE(actual, expected - 0.05);
    EXPECT_LT(actual, expected + lateness + lag_);
  }

  void runToEnd() {
    ASSERT_TRUE(FinderTests::runUntil([this] { return sync_->dispatchesInFlight() == 0; }, 25));
  }

  std::vector<DispatchEvent> eventsOf(const std::string& id, std::optional<Kind> kind = {}) const {
    std::vector<DispatchEvent> found;
    for (const auto& event : events_) {
      if (event.requestId == id && (!kind || event.kind == *kind)) found.push_back(event);
    }
    return found;
  }

  // Posts that the dispatcher made (the first and the re-posts), with their times.
  std::vector<double> postTimes(const std::string& id) const {
    std::vector<double> times;
    for (const auto& event : eventsOf(id)) {
      if (event.kind == Kind::posted || event.kind == Kind::postedAgain) times.push_back(event.seconds);
    }
    return times;
  }

  PeerLog peer() const { return readPeerLog(peerLog_, t0_); }

  // When each step after the first check was due, by the dispatcher's rule, given when the posts
  // went out: the first re-post at 2 s, each next step a second after the last was due, or a
  // second after the last post when that ran more than a step late. One more than the re-posts:
  // the last is the step that stops.
  static std::vector<double> stepsDue(const std::vector<double>& posts) {
    std::vector<double> due = {2.0};
    for (std::size_t i = 1; i < posts.size(); ++i) {
      const double next = due.back() + 1.0;
      due.push_back(next > posts[i] ? next : posts[i] + 1.0);
    }
    return due;
  }

  std::unique_ptr<FinderTests::PrivateBus> bus_;
  std::string peerLog_;
  std::unique_ptr<CorvalinFinderSync> sync_;
  std::vector<DispatchEvent> events_;
  gint64 t0_ = 0;
  guint lagWatch_ = 0;
  gint64 lastTick_ = 0;
  double lag_ = 0;  // the most a tick of this main loop came late, in seconds
};

TEST_F(DispatchCase, RunningConverterAnswersWithinASecond) {
  startConverter();
  const auto id = send("answer-100.png");
  runToEnd();
  EXPECT_EQ(postTimes(id).size(), 1u) << "one post, no re-post";
  EXPECT_TRUE(eventsOf(id, Kind::noAnswerYet).empty()) << "nothing launched";
  EXPECT_TRUE(eventsOf(id, Kind::launch).empty());
  const auto stopped = eventsOf(id, Kind::stopped);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].outcome, DispatchOutcome::answered);
  expectAround(stopped[0].seconds, 1.0, "listener removed at the first check");
  const auto log = peer();
  EXPECT_EQ(log.starts.size(), 1u);
  EXPECT_EQ(log.posts.at(id).size(), 1u);
}

TEST_F(DispatchCase, ConverterNotRunningIsStartedOnceAndAnswersAt2_5s) {
  const auto id = send("answer-500.png");
  runToEnd();
  // Posts at 0 (to nobody) and at about 2 s, which the converter started at 1 s answers; a converter
  // that a loaded machine starts later hears a later re-post.
  const auto posts = postTimes(id);
  ASSERT_GE(posts.size(), 2u);
  expectAround(posts[0], 0.0, "first post");
  const auto due = stepsDue(posts);
  for (std::size_t i = 1; i < posts.size(); ++i) {
    expectAround(posts[i], due[i - 1], "re-post once a second from 2 s");
  }
  const auto launches = eventsOf(id, Kind::noAnswerYet);
  ASSERT_EQ(launches.size(), 1u);
  expectAround(launches[0].seconds, 1.0, "launch at the first check");
  const auto outcome = eventsOf(id, Kind::launch);
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(outcome[0].launch->kind, LaunchResult::Kind::activated);
  const auto log = peer();
  ASSERT_EQ(log.starts.size(), 1u) << "started once, by activation";
  expectAround(log.starts[0], 1.0, "converter start", peerLateness);
  EXPECT_EQ(log.posts.at(id).size(), 1u) << "the post at 0 was lost; the next one is answered";
  ASSERT_EQ(log.replies.at(id).size(), 1u);
  const double answer = log.replies.at(id)[0];
  expectAround(answer, posts.back() + 0.5, "answer", peerLateness);

  // The dispatcher's own step after the answer stops it: at 3 s when the converter answered at
  // 2.5 s, a step later for each step a slow start made the answer miss.
  const auto stopped = eventsOf(id, Kind::stopped);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].outcome, DispatchOutcome::answered);
  expectAround(stopped[0].seconds, due.back(), "the step after the answer stops");
}

TEST_F(DispatchCase, AnswerAt1_2sStillLaunchesButPostsOnce) {
  startConverter();
  const auto id = send("answer-1200.png");
  runToEnd();
  EXPECT_EQ(postTimes(id).size(), 1u) << "posted once in all";
  const auto launches = eventsOf(id, Kind::noAnswerYet);
  ASSERT_EQ(launches.size(), 1u) << "asked to open anyway, at about 1 s";
  expectAround(launches[0].seconds, 1.0, "launch");
  const auto outcome = eventsOf(id, Kind::launch);
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(outcome[0].launch->kind, LaunchResult::Kind::alreadyRunning);
  const auto stopped = eventsOf(id, Kind::stopped);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].outcome, DispatchOutcome::answered);
  expectAround(stopped[0].seconds, 2.0, "stop at the second step");
  EXPECT_EQ(peer().starts.size(), 1u);
}

TEST_F(DispatchCase, ReplyUnderAnotherIdRunsToTheEnd) {
  startConverter();
  const auto id = send("other-id.png");
  runToEnd();
  const auto posts = postTimes(id);
  ASSERT_EQ(posts.size(), 16u);
  const auto due = stepsDue(posts);
  for (std::size_t i = 1; i < posts.size(); ++i) {
    SCOPED_TRACE("post " + std::to_string(i + 1));
    expectAround(posts[i], due[i - 1], "re-post once a second from 2 s");
  }
  EXPECT_TRUE(eventsOf(id, Kind::answered).empty()) << "another id's reply does not count";
  EXPECT_EQ(eventsOf(id, Kind::noAnswerYet).size(), 1u) << "opened at most once";
  const auto stopped = eventsOf(id, Kind::stopped);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].outcome, DispatchOutcome::noAnswer);
  expectAround(stopped[0].seconds, due.back(), "stop after the 16th post");
  EXPECT_EQ(peer().posts.at(id).size(), 16u) << "the running converter saw every post";
}

TEST_F(DispatchCase, TwoRequestsInFlightRunIndependently) {
  startConverter();
  const auto first = send("answer-100.png");
  const auto second = send("answer-2300.png");
  runToEnd();
  const auto firstStop = eventsOf(first, Kind::stopped);
  const auto secondStop = eventsOf(second, Kind::stopped);
  ASSERT_EQ(firstStop.size(), 1u);
  ASSERT_EQ(secondStop.size(), 1u);
  expectAround(firstStop[0].seconds, 1.0, "first stops at its first check");
  EXPECT_TRUE(eventsOf(first, Kind::noAnswerYet).empty());
  // The first reply did not stop the second: it kept re-posting until its own answer at 2.3 s.
  EXPECT_EQ(eventsOf(second, Kind::noAnswerYet).size(), 1u);
  EXPECT_EQ(postTimes(second).size(), 2u);
  expectAround(secondStop[0].seconds, 3.0, "second stops after its own answer");
  EXPECT_EQ(secondStop[0].outcome, DispatchOutcome::answered);
}

TEST_F(DispatchCase, StopTwiceRemovesTheListenerOnce) {
  startConverter();
  auto flag = std::make_shared<Flag>();
  int calls = 0;
  const std::string id = newUUIDText();
  flag->observer = RequestChannel::addObserver(RequestChannel::replyName(id),
                                               [&](std::string_view) { ++calls; });
  ASSERT_TRUE(flag->observer.has_value());
  flag->value = true;
  flag->stop();
  EXPECT_FALSE(flag->observer.has_value());
  EXPECT_TRUE(flag->value) << "stop leaves value alone";
  flag->stop();  // finds nothing to remove: no warning from GDBus, nothing changes
  EXPECT_FALSE(flag->observer.has_value());
  EXPECT_TRUE(flag->value);
  RequestChannel::post(RequestChannel::Reply(id, RequestChannel::Reply::State::done, 1, {}));
  FinderTests::runFor(0.3);
  EXPECT_EQ(calls, 0) << "the listener is gone";
}

// A socket that takes connections and never answers: a bus that hangs while we connect to it.
class StalledBus {
 public:
  explicit StalledBus(const std::string& path) : address_("unix:path=" + path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    path.copy(where.sun_path, sizeof where.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen on " + path);
    }
  }
  ~StalledBus() { close(); }
  // Ends the stall: connections waiting on it fail.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  int fd_ = -1;
};

// The bus goes away in the middle of a dispatch, and the next bus hangs a while before it fails:
// the host's main loop goes on meanwhile, as a GLib timer that should fire every 10 ms shows, and
// both the running dispatch (its listener moved to the new connection) and the next one get their
// answers on the bus that comes after.
TEST_F(DispatchCase, DroppedBusConnectionDuringADispatch) {
  struct Probe {
    gint64 last = g_get_monotonic_time();
    gint64 worstLateMicros = 0;
    int ticks = 0;
  } probe;
  const guint ticker = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Probe*>(data);
        const gint64 now = g_get_monotonic_time();
        p->worstLateMicros = std::max(p->worstLateMicros, now - p->last - 10'000);
        p->last = now;
        ++p->ticks;
        return G_SOURCE_CONTINUE;
      },
      &probe);

  const auto first = send("answer-100.png");  // nobody runs on the first bus
  FinderTests::runFor(0.3);
  StalledBus stalled(bus_->directory() + "/stalled");
  g_setenv("DBUS_SESSION_BUS_ADDRESS", stalled.address().c_str(), TRUE);
  bus_.reset();  // the bus dies; the reconnection hangs on the stalled one
  const int ticksBefore = probe.ticks;
  FinderTests::runFor(1.2);
  const int ticksWhileStalled = probe.ticks - ticksBefore;
  // A working bus again, whose converter answers each request 0.1 s after its first post.
  bus_ = std::make_unique<FinderTests::PrivateBus>();
  peerLog_ = bus_->directory() + "/peer.log";
  bus_->addService(std::string(Corvalin::bundleIdentifier), {CORVALIN_TEST_PEER, peerLog_});
  stalled.close();
  ASSERT_TRUE(FinderTests::runUntil([] {
    GDBusConnection* connection = RequestChannel::sessionConnection();
    if (connection != nullptr) g_object_unref(connection);
    return connection != nullptr;
  }, 10)) << "reconnected";
  const auto second = send("answer-200.png");
  runToEnd();
  g_source_remove(ticker);

  std::printf("worst lateness of a 10 ms main-loop timer: %.1f ms\n",
              static_cast<double>(probe.worstLateMicros) / 1000);
  // The reconnection hung for 1.2 s and the main loop went on meanwhile: its timer fired through
  // the hang (about 120 times on an idle machine; a loop waiting for the connection would fire it
  // once, after the hang). How late a timer fires on a loaded machine is not the point.
  EXPECT_GE(ticksWhileStalled, 10);
  for (const auto& id : {first, second}) {
    SCOPED_TRACE(id == first ? "the dispatch under way" : "the next dispatch");
    const auto stopped = eventsOf(id, Kind::stopped);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].outcome, DispatchOutcome::answered);
  }
  const auto launches = eventsOf(second, Kind::launch);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].launch->kind, LaunchResult::Kind::activated) << "started on the new bus";
}

// Runs every DispatchCase in its own child process, all at once, and reports each child's result.
TEST(Dispatch, Cases) {
  if (std::getenv(childVariable) != nullptr) GTEST_SKIP();
  const char* cases[] = {"RunningConverterAnswersWithinASecond",
                         "ConverterNotRunningIsStartedOnceAndAnswersAt2_5s",
                         "AnswerAt1_2sStillLaunchesButPostsOnce",
                         "ReplyUnderAnotherIdRunsToTheEnd",
                         "TwoRequestsInFlightRunIndependently",
                         "StopTwiceRemovesTheListenerOnce",
                         "DroppedBusConnectionDuringADispatch"};
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
  g_subprocess_launcher_setenv(launcher, childVariable, "1", TRUE);
  std::vector<GSubprocess*> children;
  for (const char* name : cases) {
    const std::string filter = std::string("--gtest_filter=DispatchCase.") + name;
    GError* error = nullptr;
    GSubprocess* child = g_subprocess_launcher_spawn(launcher, &error, "/proc/self/exe",
                                                     filter.c_str(), nullptr);
    ASSERT_NE(child, nullptr) << error->message;
    children.push_back(child);
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(cases[i]);
    gchar* output = nullptr;
    GError* error = nullptr;
    ASSERT_TRUE(g_subprocess_communicate_utf8(children[i], nullptr, nullptr, &output, nullptr, &error));
    EXPECT_TRUE(g_subprocess_get_successful(children[i])) << output;
    EXPECT_NE(std::string(output).find("[  PASSED  ] 1 test"), std::string::npos) << output;
    g_free(output);
    g_object_unref(children[i]);
  }
  g_object_unref(launcher);
}

}  // namespace
