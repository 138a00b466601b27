// SPDX-License-Identifier: GPL-3.0-or-later
// The request channel's transport on a real private dbus-daemon: the signal's shape as other
// D-Bus clients see it (a raw GDBus subscription, the gdbus tool), arg0 filtering, removal, and the
// texts that must never reach the bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CorvalinBase/RequestChannel.h"
#include "CorvalinBase/RequestChannelBus.h"
#include "FinderTests/PrivateBus.h"

namespace {

using namespace CorvalinBase;
using RequestChannel::PostResult;

// Checks the request channel against a real bus, both through its own observers and from outside
// with a raw GDBus subscription and the gdbus tool. The environment creates the private bus before
// the first test, because the process-wide session connection takes its address from the
// environment variable set there. Each test then posts, runs the main context until the expected
// texts have arrived, and only then compares, since delivery happens inside runUntil and runFor.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override { bus = std::make_unique<FinderTests::PrivateBus>(); }
  void TearDown() override { bus.reset(); }
  std::unique_ptr<FinderTests::PrivateBus> bus;
};
::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Owned copies of one signal's fields; the strings GDBus hands to the callback are only borrowed.
struct Seen {
  std::string path, interface, member, name, text;
};

TEST(RequestChannelBus, PostIsTheNotifySignalWithNameAndText) {
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(connection, nullptr);
  std::vector<Seen> seen;
  // Every filter is null, so the subscription also receives the bus's own signals, such as
  // NameOwnerChanged.
  const guint id = g_dbus_connection_signal_subscribe(
      connection, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
         const gchar* member, GVariant* body, gpointer data) {
        // Drops signals of another shape, for example NameOwnerChanged with its three strings;
        // otherwise they would upset the count of two awaited below.
        if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) return;
        const gchar *name = nullptr, *text = nullptr;
        g_variant_get(body, "(&s&s)", &name, &text);
        static_cast<std::vector<Seen>*>(data)->push_back({path, interface, member, name, text});
      },
      &seen, nullptr);

  const RequestChannel::Request request("ABC", RequestChannel::Action::convert, {"/a/b.png"}, "jpg",
                                        false);
  EXPECT_EQ(RequestChannel::post(request), PostResult::posted);
  const RequestChannel::Reply reply("ABC", RequestChannel::Reply::State::accepted, 7, {});
  EXPECT_EQ(RequestChannel::post(reply), PostResult::posted);
  ASSERT_TRUE(FinderTests::runUntil([&] { return seen.size() == 2; }, 30));
  // The callback writes into the local vector, so it must be unsubscribed before the test returns.
  g_dbus_connection_signal_unsubscribe(connection, id);
  g_object_unref(connection);

  for (const auto& s : seen) {
    EXPECT_EQ(s.path, "/app/corvalin/Corvalin");
    EXPECT_EQ(s.interface, "app.corvalin.Corvalin.Channel");
    EXPECT_EQ(s.member, "Notify");
  }
  EXPECT_EQ(seen[0].name, "app.corvalin.Corvalin.request");
  // The expected text is compared byte for byte, including the key order and the slashes escaped
  // as \/.
  EXPECT_EQ(seen[0].text,
            R"({"version":1,"id":"ABC","action":"convert","paths":["\/a\/b.png"],"suffix":"jpg","quiet":false})");
  // The request id "ABC" is the last part of the reply name, which is how a reply finds its
  // requester.
  EXPECT_EQ(seen[1].name, "app.corvalin.Corvalin.reply.ABC");
  EXPECT_EQ(RequestChannel::decode<RequestChannel::Reply>(seen[1].text), reply);
}

TEST(RequestChannelBus, ObserverSeesOnlyItsNameIncludingPostsFromTheGdbusTool) {
  std::vector<std::string> mine, other;
  const auto a = RequestChannel::addObserver("app.corvalin.Corvalin.reply.A",
                                             [&](std::string_view text) { mine.emplace_back(text); });
  const auto b = RequestChannel::addObserver("app.corvalin.Corvalin.reply.B",
                                             [&](std::string_view text) { other.emplace_back(text); });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(RequestChannel::postText("app.corvalin.Corvalin.reply.A", "one"), PostResult::posted);
  // Nobody observes this name, yet the result is still posted: it reports the sending, not a
  // receiver.
  EXPECT_EQ(RequestChannel::postText("app.corvalin.Corvalin.reply.C", "nobody"), PostResult::posted);
  // The double quotes are for the shell and the single quotes inside them make each argument a
  // GVariant string. The tool finds the private bus through the inherited environment.
  const int status = std::system(
      "gdbus emit --session --object-path /app/corvalin/Corvalin "
      "--signal app.corvalin.Corvalin.Channel.Notify "
      "\"'app.corvalin.Corvalin.reply.A'\" \"'two'\"");
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(FinderTests::runUntil([&] { return mine.size() == 2; }, 30));
  // Both expected texts are in by now; the extra 100 ms gives a wrongly delivered one time to show
  // up.
  FinderTests::runFor(0.1);
  EXPECT_EQ(mine, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(other.empty());

  RequestChannel::removeObserver(*a);
  RequestChannel::postText("app.corvalin.Corvalin.reply.A", "after removal");
  // Posted after the text for the removed observer, so its arrival marks the point at which mine
  // is checked for an unwanted third entry.
  RequestChannel::postText("app.corvalin.Corvalin.reply.B", "still observed");
  ASSERT_TRUE(FinderTests::runUntil([&] { return other.size() == 1; }, 30));
  EXPECT_EQ(mine.size(), 2u);
  RequestChannel::removeObserver(*b);
}

TEST(RequestChannelBus, TextsThatMustNotReachTheBusAreRefused) {
  // Sizes are enough to tell the texts apart, and they avoid keeping a copy of the largest one.
  std::vector<std::size_t> sizes;
  const auto token = RequestChannel::addObserver(
      "test.size", [&](std::string_view text) { sizes.push_back(text.size()); });
  ASSERT_TRUE(token);
  struct Case {
    const char* name;
    std::string text;
    PostResult expected;
  } cases[] = {
      {"empty text of a failed encode", "", PostResult::notEncodable},
      {"not UTF-8", "caf\xE9", PostResult::notEncodable},
      {"one byte over the limit", std::string(RequestChannel::maxTextBytes + 1, 'x'),
       PostResult::tooLarge},
      // The limit itself passes a bus with dbus-daemon's default message limit (32 MiB), and the
      // connection survives it.
      {"exactly the limit", std::string(RequestChannel::maxTextBytes, 'x'), PostResult::posted},
  };
  // The refused cases come first, so a text that slipped through would add its size to the list
  // before the one at the limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RequestChannel::postText("test.size", c.text), c.expected);
  }
  // A request whose path is not UTF-8 encodes to nothing and is not posted.
  const RequestChannel::Request bad("X", RequestChannel::Action::convert, {"/caf\xE9.png"}, "jpg", false);
  EXPECT_EQ(RequestChannel::post(bad), PostResult::notEncodable);

  ASSERT_TRUE(FinderTests::runUntil([&] { return !sizes.empty(); }, 10));
  EXPECT_EQ(sizes, std::vector<std::size_t>{RequestChannel::maxTextBytes});
  // A bus that had dropped the connection over the large text could not deliver this one.
  EXPECT_EQ(RequestChannel::postText("test.size", "alive"), PostResult::posted);
  ASSERT_TRUE(FinderTests::runUntil([&] { return sizes.size() == 2; }, 30));
  RequestChannel::removeObserver(*token);
}

}  // namespace
