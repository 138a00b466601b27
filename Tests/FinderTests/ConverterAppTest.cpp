// SPDX-License-Identifier: GPL-3.0-or-later
// The converter corvalin-app on a real private bus, started by D-Bus activation from the build's
// service file: its answers, repeated posts, hostile texts, and its quiet exit. (The conversions
// themselves are the App suites'; here the paths do not exist.)
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "CorvalinBase/RequestChannel.h"
#include "CorvalinBase/RequestChannelBus.h"
#include "FinderTests/PrivateBus.h"
#include "FinderTests/Replies.h"

namespace {

using namespace CorvalinBase;
using RequestChannel::Reply;
using RequestChannel::Request;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Without a display the format window cannot open, and the converter must say so; the bus
    // and the services it starts inherit this environment.
    g_unsetenv("DISPLAY");
    g_unsetenv("WAYLAND_DISPLAY");
    bus = std::make_unique<FinderTests::PrivateBus>();
    bus->addService("app.corvalin.Corvalin", {CORVALIN_APP_BINARY, "--gapplication-service"});
  }
  void TearDown() override { bus.reset(); }
  std::unique_ptr<FinderTests::PrivateBus> bus;
};
auto* const environment =
    static_cast<Environment*>(::testing::AddGlobalTestEnvironment(new Environment));

using FinderTests::Replies;

TEST(ConverterApp, AnswersEachNewRequestOnceAcceptedThenDone) {
  ASSERT_EQ(environment->bus->startService("app.corvalin.Corvalin"), 1u) << "started by activation";
  struct Case {
    const char* name;
    Request request;
    RequestChannel::Status status;
    std::string message;  // "{}" stands for the item's file name
  } cases[] = {
      {"convert", Request("T-1", RequestChannel::Action::convert, {"/p/a b.png", "/p/c.png"}, "jpg+web", false),
       RequestChannel::Status::failed, "“{}” is not there any more"},
      {"combine", Request("T-2", RequestChannel::Action::combine, {"/p/a.png", "/p/b.png"}, "pdf", false),
       RequestChannel::Status::failed, "“a.png” is not there any more"},
      {"palette", Request("T-3", RequestChannel::Action::palette, {"/p/a.png"}, std::nullopt, false),
       RequestChannel::Status::notConverted, "There is no display to show the window on"},
      {"explain", Request("T-4", RequestChannel::Action::palette, {"/p/a.png"}, "?", false),
       RequestChannel::Status::notConverted, "There is no display to show the window on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Replies seen(c.request.id);
    EXPECT_EQ(RequestChannel::post(c.request), RequestChannel::PostResult::posted);
    ASSERT_TRUE(FinderTests::runUntil([&] { return seen.replies.size() == 2; }, 30));
    // The same id again, as the extension re-posts until answered: no new answer.
    RequestChannel::post(c.request);
    RequestChannel::post(c.request);
    FinderTests::runFor(0.3);
    ASSERT_EQ(seen.texts.size(), 2u);
    const Reply& accepted = seen.replies[0];
    const Reply& done = seen.replies[1];
    EXPECT_EQ(accepted.state, Reply::State::accepted);
    EXPECT_EQ(accepted.id, c.request.id);
    EXPECT_GT(accepted.pid, 0);
    EXPECT_EQ(done.state, Reply::State::done);
    EXPECT_EQ(done.pid, accepted.pid);
    ASSERT_EQ(done.items.size(), c.request.paths.size());
    for (std::size_t i = 0; i < done.items.size(); ++i) {
      EXPECT_EQ(done.items[i].path, c.request.paths[i]);
      EXPECT_EQ(done.items[i].status, c.status);
      std::string message = c.message;
      if (const auto at = message.find("{}"); at != std::string::npos) {
        const std::string& path = c.request.paths[i];
        message.replace(at, 2, path.substr(path.rfind('/') + 1));
      }
      EXPECT_EQ(done.items[i].message, message);
      EXPECT_TRUE(done.items[i].outputs.empty());
    }
  }
}

TEST(ConverterApp, HostileTextsDoNotDisturbIt) {
  ASSERT_NE(environment->bus->startService("app.corvalin.Corvalin"), 0u);
  std::string deep(100000, '[');
  const std::vector<std::string> texts = {
      "{", "null", "[]", "{}", deep,
      R"({"version":1,"id":"H","action":"pong","paths":[],"quiet":false})",
      R"({"version":1.5,"id":"H","action":"convert","paths":[],"quiet":false})",
      R"({"version":1,"id":"","action":"convert","paths":[],"quiet":false})",
      R"({"version":1,"id":")" + std::string(100000, 'L') + R"(","action":"convert","paths":[],"quiet":false})",
      R"({"version":1,"id":"H","action":"convert","paths":[1,2],"quiet":false})",
      std::string(4 * 1024 * 1024, 'x'),
  };
  Replies hostile("H");
  for (const auto& text : texts) {
    EXPECT_EQ(RequestChannel::postText(RequestChannel::requestName(), text),
              RequestChannel::PostResult::posted);
  }
  // Then an ordinary request: still answered, by the same process.
  const Request request("AFTER", RequestChannel::Action::convert, {"/p/a.png"}, "jpg", false);
  Replies seen(request.id);
  RequestChannel::post(request);
  ASSERT_TRUE(FinderTests::runUntil([&] { return seen.replies.size() == 2; }, 10));
  EXPECT_TRUE(hostile.texts.empty());
  Replies probe("PROBE");
  RequestChannel::post(Request("PROBE", RequestChannel::Action::ping, {}, std::nullopt, false));
  ASSERT_TRUE(FinderTests::runUntil([&] { return probe.replies.size() == 2; }, 30));
  EXPECT_EQ(probe.replies[0].pid, seen.replies[0].pid) << "no restart in between";
}

TEST(ConverterApp, QuitsAfterAQuietSpell) {
  // A second instance cannot own the name while the first runs: start one on a bus of its own.
  const std::string command = std::string("dbus-run-session --config-file=") +
                              environment->bus->directory() + "/bus.conf -- " CORVALIN_APP_BINARY
                              " --quit-after 1 2>/dev/null";
  const gint64 start = g_get_monotonic_time();
  const int status = std::system(command.c_str());
  const double seconds = static_cast<double>(g_get_monotonic_time() - start) / 1e6;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GE(seconds, 0.5);  // second timers fire 0.75 to 1.7 s after arming
  // That it ends at all is the point (the suite's time limit catches one that never does); how
  // long a loaded machine takes to start it says nothing about the quiet spell.
  EXPECT_LT(seconds, 60.0);
}

}  // namespace
