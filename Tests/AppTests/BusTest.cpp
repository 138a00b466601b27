// SPDX-License-Identifier: GPL-3.0-or-later
// corvalin-app on a real private bus, started by D-Bus activation: the corvalin tool's request
// converts real pictures end to end, and a flood of hostile traffic leaves it up, within its
// memory, and quick to answer the next valid request.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "AppTests/NotificationServer.h"
#include "AppTests/Scratch.h"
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
    // The converters the bus starts keep their staging records here, not in the home folder.
    state = std::make_unique<AppTests::Scratch>();
    g_setenv("XDG_STATE_HOME", state->path().c_str(), TRUE);
    bus = std::make_unique<FinderTests::PrivateBus>();
    bus->addService("app.corvalin.Corvalin", {CORVALIN_APP_BINARY, "--gapplication-service"});
  }
  void TearDown() override {
    bus.reset();
    state.reset();
  }
  std::unique_ptr<AppTests::Scratch> state;
  std::unique_ptr<FinderTests::PrivateBus> bus;
};
auto* const environment =
    static_cast<Environment*>(::testing::AddGlobalTestEnvironment(new Environment));

using FinderTests::Replies;

// The peak resident memory of a process, from /proc (VmHWM), in bytes.
std::size_t peakMemory(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Posts raw text under the request name, whatever its size (the library's post refuses texts
// over its own limit; a hostile peer has no such scruples).
void postRaw(GDBusConnection* connection, const std::string& text) {
  g_dbus_connection_emit_signal(connection, nullptr, RequestChannel::busObjectPath().c_str(),
                                RequestChannel::busInterface().c_str(), "Notify",
                                g_variant_new("(ss)", RequestChannel::requestName().c_str(), text.c_str()),
                                nullptr);
}

int converterPid() {
  const Request ping("PID-" + std::to_string(g_get_monotonic_time()), RequestChannel::Action::ping, {},
                     std::nullopt, false);
  Replies seen(ping.id);
  RequestChannel::post(ping);
  if (!FinderTests::runUntil([&] { return seen.has(Reply::State::done); }, 10)) return 0;
  return seen.replies.front().pid;
}

TEST(AppBus, TheToolsConvertRequestActivatesTheConverterAndThePicturesAppear) {
  AppTests::Scratch scratch;
  AppTests::NotificationServer notifications;
  std::vector<std::string> args = {CORVALIN_TOOL, "convert", "--tag", "0"};
  for (const char* name : {"beach", "dunes", "harbour"}) {
    const std::string path = scratch / (std::string(name) + ".png");
    AppTests::mustRun({"vips", "black", path, "64", "48", "--bands", "3"});
    args.push_back(path);
  }
  const auto result = AppTests::runCommand(args);
  EXPECT_EQ(result.status, 0) << result.output;
  // The jpegs appear (the tool ends at the first answer or at "done", whichever it waits for).
  ASSERT_TRUE(FinderTests::runUntil(
      [&] {
        return AppTests::exists(scratch / "beach.jpg") && AppTests::exists(scratch / "dunes.jpg") &&
               AppTests::exists(scratch / "harbour.jpg");
      },
      30));
  for (const char* name : {"beach.jpg", "dunes.jpg", "harbour.jpg"}) {
    EXPECT_EQ(AppTests::mustRun({"vipsheader", "-f", "vips-loader", scratch / name}), "jpegload\n");
    EXPECT_NE(result.output.find(scratch / name), std::string::npos) << "the tool lists each output";
  }
  // The job was not quiet: a notification says what was made, with its two buttons.
  ASSERT_TRUE(FinderTests::runUntil([&] { return !notifications.shown.empty(); }, 10));
  const auto& shown = notifications.shown.back();
  EXPECT_EQ(shown.summary, "Made 3 files");
  EXPECT_EQ(shown.body, "beach.jpg\ndunes.jpg\nharbour.jpg");
  EXPECT_NE(std::find(shown.actions.begin(), shown.actions.end(), "Show in Files"), shown.actions.end());
  EXPECT_NE(std::find(shown.actions.begin(), shown.actions.end(), "Undo"), shown.actions.end());
}

TEST(AppBus, AFloodLeavesItUpWithinItsMemoryAndAnsweringAtOnce) {
  ASSERT_NE(environment->bus->startService("app.corvalin.Corvalin"), 0u);
  const int pid = converterPid();
  ASSERT_GT(pid, 0);

  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(connection, nullptr);
  const std::string head = R"({"version":1,"id":")";
  std::vector<std::string> flood;
  // Malformed texts.
  for (int i = 0; i < 50; ++i) flood.push_back(i % 2 ? "{" : "[1,2,");
  // Huge texts, 1 to 30 MB: over the cap (dropped unread) and under it (scanned, refused).
  for (std::size_t mb : {1, 5, 12, 15, 20, 30}) flood.push_back(std::string(mb << 20, 'x'));
  flood.push_back("[" + std::string(15 << 20, '1') + "]");
  // Nested ten million deep, alone and inside "paths".
  flood.push_back(std::string(10'000'000, '['));
  flood.push_back(head + "DEEP\",\"action\":\"convert\",\"paths\":" + std::string(10'000'000, '['));
  // 100,000 paths in one request, a few times over.
  const auto manyPaths = [&](const std::string& id) {
    std::string many = head + id + R"(","action":"convert","paths":[)";
    for (int i = 0; i < 100'000; ++i) many += (i ? ",\"/nowhere/" : "\"/nowhere/") + std::to_string(i) + ".png\"";
    return many + R"(],"suffix":"jpg","quiet":true})";
  };
  for (int copy = 0; copy < 5; ++copy) flood.push_back(manyPaths("MANY-" + std::to_string(copy)));
  // An id holding U+0000 (refused, never answered under a cut name), and duplicates.
  flood.push_back(head + R"(CUT\u0000TAIL","action":"ping","paths":[],"quiet":true})");
  const std::string duplicate = head + R"(DUP","action":"convert","paths":["/nowhere/a.png"],"suffix":"jpg","quiet":true})";
  for (int i = 0; i < 300; ++i) flood.push_back(duplicate);

  Replies cut("CUT");
  Replies duplicates("DUP");
  for (const auto& text : flood) postRaw(connection, text);
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  flood.clear();
  ASSERT_FALSE(g_dbus_connection_is_closed(connection)) << "the bus kept the flooding connection";

  // Then a valid request, answered within a second of the flood's end.
  const gint64 floodEnd = g_get_monotonic_time();
  const Request valid("VALID-AFTER", RequestChannel::Action::ping, {}, std::nullopt, false);
  Replies seen(valid.id);
  // Posted as the extension posts: again every so often until answered, because a bus whose
  // queue to the converter is full drops what comes next.
  int posts = 0;
  ASSERT_TRUE(FinderTests::runUntil(
      [&] {
        if (!seen.has(Reply::State::accepted) && g_get_monotonic_time() - floodEnd >= posts * 250'000) {
          RequestChannel::post(valid);
          ++posts;
        }
        return seen.has(Reply::State::accepted);
      },
      30));
  std::cerr << "answered " << posts << " post(s) and "
            << static_cast<double>(g_get_monotonic_time() - floodEnd) / 1e6 << " s after the flood\n";
  const double latency = static_cast<double>(g_get_monotonic_time() - floodEnd) / 1e6;
  // Within a second when the machine is otherwise idle (about 0.5 s here); other suites running
  // beside this one on two cores stretch it, so the check leaves room for them; a converter built
  // with the address sanitizer reads the flood several times slower.
#if defined(__SANITIZE_ADDRESS__)
  const double bound = 20.0;
#else
  const double bound = 5.0;
#endif
  EXPECT_LT(latency, bound);
  EXPECT_EQ(seen.replies.front().pid, pid) << "the same process, never restarted";
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_LT(peakMemory(pid), std::size_t{512} << 20);

  // Texts the listener had no room for were dropped (their senders post again); the same kinds
  // posted now are answered as they should be.
  Replies many("MANY-LATE");
  postRaw(connection, manyPaths("MANY-LATE"));
  postRaw(connection, duplicate);
  postRaw(connection, duplicate);
  FinderTests::runFor(0.5);
  EXPECT_TRUE(cut.replies.empty()) << "an id holding U+0000 is never answered under a cut name";
  ASSERT_TRUE(FinderTests::runUntil([&] { return many.has(Reply::State::done); }, 30));
  EXPECT_EQ(many.replies.back().items.size(), 0u);
  EXPECT_NE(many.replies.back().message->find("100000 items"), std::string::npos);
  ASSERT_TRUE(FinderTests::runUntil([&] { return duplicates.has(Reply::State::done); }, 30));
  EXPECT_EQ(duplicates.replies.size(), 2u) << "a repeated id is answered once";
  g_object_unref(connection);
}

// A converter killed outright in the middle of a conversion cannot remove its staging folder;
// the next converter to start does.
TEST(AppBus, AConverterThatDiedHasItsStagingFolderSweptAtTheNextStart) {
  AppTests::Scratch scratch;
  const std::string big = scratch / "big.jpg";
  AppTests::mustRun({"vips", "gaussnoise", big, "7000", "7000"});
  ASSERT_NE(environment->bus->startService("app.corvalin.Corvalin"), 0u);
  const Request request("CRASH-" + std::to_string(g_get_monotonic_time()), RequestChannel::Action::convert,
                        {big}, std::string("webp"), true);
  Replies seen(request.id);
  RequestChannel::post(request);
  std::string staging;
  ASSERT_TRUE(FinderTests::runUntil(
      [&] {
        for (const auto& name : AppTests::listing(scratch.path())) {
          if (name.rfind(".corvalin-", 0) == 0) staging = name;
        }
        return !staging.empty() && seen.has(Reply::State::accepted);
      },
      30));
  const int pid = seen.replies.front().pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // Dead (its children die with it), and its name released by the bus.
  ASSERT_TRUE(FinderTests::runUntil(
      [&] {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "app.corvalin.Corvalin"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, nullptr);
        gboolean has = TRUE;
        if (owned != nullptr) {
          g_variant_get(owned, "(b)", &has);
          g_variant_unref(owned);
        }
        g_object_unref(bus);
        return has == FALSE;
      },
      10));
  EXPECT_TRUE(AppTests::exists(scratch / staging)) << "the killed converter left its folder";
  EXPECT_FALSE(seen.has(Reply::State::done));
  // Started as the extension starts it (requests themselves are broadcasts, which start nothing).
  ASSERT_NE(environment->bus->startService("app.corvalin.Corvalin"), 0u);
  const int next = converterPid();
  ASSERT_GT(next, 0);
  EXPECT_NE(next, pid);
  EXPECT_FALSE(AppTests::exists(scratch / staging)) << "the new converter swept it when it started";
  EXPECT_TRUE(AppTests::listing(environment->state->path() + "/corvalin/staging").empty());
  EXPECT_FALSE(AppTests::exists(scratch / "big.webp"));
}

// The converter's session as the Conversions window reads it over the bus.
nlohmann::json sessionJobs() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "app.corvalin.Corvalin", "/app/corvalin/Corvalin/Jobs", "app.corvalin.Corvalin.Jobs",
      "Session", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
      nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return nullptr;
  const gchar* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  auto jobs = nlohmann::json::parse(text, nullptr, false);
  g_variant_unref(reply);
  return jobs;
}

// The tool waits for a job; the converter is killed in the middle of it. The tool learns it from
// the bus (the converter's name loses its owner) and says so instead of waiting on; the next
// converter reports the interrupted job in its session and a notification, and sweeps what the
// dead one left.
TEST(AppBus, AConverterKilledMidJobIsNoticedByTheToolAndReportedAtItsNextStart) {
  AppTests::Scratch scratch;
  AppTests::NotificationServer notifications;
  const std::string big = scratch / "big.jpg";
  AppTests::mustRun({"vips", "gaussnoise", big, "7000", "7000"});
  // The menu's own tag and title of the WebP entry.
  const auto menu = nlohmann::json::parse(AppTests::mustRun({CORVALIN_TOOL, "menu", "--json", big}));
  std::string tag;
  std::string title;
  for (const auto& item : menu["items"]) {
    if (item.value("suffix", "") == "webp") {
      tag = std::to_string(item["tag"].get<int>());
      // "webp — WebP": the entry shows the suffix, then the target's title.
      title = item.value("title", "");
      title = title.substr(title.find(" — ") + std::string(" — ").size());
    }
  }
  ASSERT_FALSE(tag.empty()) << menu.dump();
  ASSERT_NE(environment->bus->startService("app.corvalin.Corvalin"), 0u);
  const int pid = converterPid();
  ASSERT_GT(pid, 0);

  const std::string out = scratch / "tool.out";
  const std::string command = "exec '" + std::string(CORVALIN_TOOL) + "' convert --tag " + tag +
                              " '" + big + "' >'" + out + "' 2>&1";
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  GPid tool = 0;
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                            nullptr, &tool, nullptr));
  int toolStatus = -1;
  bool toolEnded = false;
  struct Ended {
    int* status;
    bool* ended;
  } ended{&toolStatus, &toolEnded};
  g_child_watch_add(
      tool,
      [](GPid child, gint status, gpointer data) {
        auto* e = static_cast<Ended*>(data);
        *e->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        *e->ended = true;
        g_spawn_close_pid(child);
      },
      &ended);
  std::string staging;
  ASSERT_TRUE(FinderTests::runUntil(
      [&] {
        for (const auto& name : AppTests::listing(scratch.path())) {
          if (name.rfind(".corvalin-", 0) == 0) staging = name;
        }
        return !staging.empty() &&
               AppTests::readText(out).find("waiting for the conversions to end") != std::string::npos;
      },
      60))
      << AppTests::readText(out);
  ASSERT_EQ(kill(pid, SIGKILL), 0);

  ASSERT_TRUE(FinderTests::runUntil([&] { return toolEnded; }, 20)) << AppTests::readText(out);
  EXPECT_EQ(toolStatus, 1);
  const std::string said = AppTests::readText(out);
  EXPECT_NE(said.find("the converter ended before the conversions were done"), std::string::npos)
      << said;

  ASSERT_NE(environment->bus->startService("app.corvalin.Corvalin"), 0u);
  ASSERT_NE(converterPid(), pid);
  const auto jobs = sessionJobs();
  ASSERT_TRUE(jobs.is_array()) << jobs.dump();
  const auto interrupted = std::find_if(jobs.begin(), jobs.end(), [](const nlohmann::json& job) {
    return job.value("state", "") == "interrupted";
  });
  ASSERT_NE(interrupted, jobs.end()) << jobs.dump();
  EXPECT_EQ((*interrupted)["sources"], nlohmann::json::array({"big.jpg"}));
  EXPECT_EQ((*interrupted)["sourceCount"], 1);
  EXPECT_EQ((*interrupted)["target"], title);
  ASSERT_TRUE(FinderTests::runUntil(
      [&] {
        return std::any_of(notifications.shown.begin(), notifications.shown.end(), [](const auto& n) {
          return n.summary == "A conversion was interrupted";
        });
      },
      10));
  const auto shown = std::find_if(notifications.shown.begin(), notifications.shown.end(),
                                  [](const auto& n) { return n.summary == "A conversion was interrupted"; });
  EXPECT_EQ(shown->body.rfind("“big.jpg”\n", 0), 0u) << shown->body;
  // Nothing half-made is left, and the journal holds nothing more.
  EXPECT_EQ(AppTests::listing(scratch.path()), (std::vector<std::string>{"big.jpg", "tool.out"}));
  EXPECT_TRUE(AppTests::listing(environment->state->path() + "/corvalin/jobs").empty());
}

}  // namespace
