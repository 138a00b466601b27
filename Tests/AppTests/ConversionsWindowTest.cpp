// SPDX-License-Identifier: GPL-3.0-or-later
// The Conversions window and the preferences, real GTK widgets under an Xvfb of the suite's own,
// beside corvalin-app on a private bus, driven through the window's test hook (commands on its
// stdin, answers read back from the widgets): a long video's progress rises, Cancel ends it and
// leaves nothing, a failed item shows the reason the converter gave, a made file offers Open and
// Show in Files, and the preferences window changes the settings. With CORVALIN_SCREENSHOTS set
// to a folder, the screen is saved there at each step (ImageMagick's import), and each page of the
// preferences in each language.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "AppTests/NotificationServer.h"
#include "AppTests/Scratch.h"
#include "CorvalinBase/RequestChannel.h"
#include "CorvalinBase/RequestChannelBus.h"
#include "FinderTests/PrivateBus.h"
#include "FinderTests/Replies.h"
#include "MediaTests/MediaFixtures.h"
#include "MediaTests/VirtualDisplay.h"

namespace {

using namespace CorvalinBase;
using RequestChannel::Reply;
using RequestChannel::Request;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    display = std::make_unique<MediaTests::VirtualDisplay>();
    state = std::make_unique<AppTests::Scratch>();
    // Before the bus starts: the bus hands its environment to the converter it activates.
    display->use();
    g_setenv("XDG_STATE_HOME", state->path().c_str(), TRUE);
    g_setenv("GTK_A11Y", "none", TRUE);
    bus = std::make_unique<FinderTests::PrivateBus>();
    bus->addService("app.corvalin.Corvalin", {CORVALIN_APP_BINARY, "--gapplication-service"});
  }
  void TearDown() override {
    bus.reset();
    state.reset();
    display.reset();
  }
  std::unique_ptr<MediaTests::VirtualDisplay> display;
  std::unique_ptr<AppTests::Scratch> state;
  std::unique_ptr<FinderTests::PrivateBus> bus;
};
auto* const environment =
    static_cast<Environment*>(::testing::AddGlobalTestEnvironment(new Environment));

void screenshot(const std::string& name) {
  const char* folder = std::getenv("CORVALIN_SCREENSHOTS");
  if (folder == nullptr || *folder == '\0') return;
  FinderTests::runFor(0.5);  // a frame drawn after the last change
  (void)AppTests::runCommand({"import", "-display", environment->display->name(), "-window", "root",
                              std::string(folder) + "/" + name});
}

// The window, started with its test hook; commands go to its stdin, answers come on its stdout.
class WindowUnderTest {
 public:
  // environment: variables set for the window beside the test's own.
  explicit WindowUnderTest(const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    const char* argv[] = {CORVALIN_CONVERSIONS_BINARY, "--test-control", nullptr};
    gchar** envp = g_get_environ();
    for (const auto& [name, value] : environment) envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
    GError* error = nullptr;
    const bool started = g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), envp,
                                                  G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_,
                                                  &in_, &out_, nullptr, &error);
    g_strfreev(envp);
    if (!started) {
      const std::string why = error->message;
      g_error_free(error);
      throw std::runtime_error("the window cannot be started: " + why);
    }
  }
  ~WindowUnderTest() {
    ::close(in_);
    ::close(out_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
  }

  // Sends one command and returns its answer (null when none came within the time).
  nlohmann::json ask(const std::string& command, double seconds = 30) {
    const std::string line = command + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        const std::string answer = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return nlohmann::json::parse(answer, nullptr, false);
      }
      const gint64 left = end - g_get_monotonic_time();
      if (left <= 0) return nullptr;
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(std::min<gint64>(left / 1000, 100))) > 0) {
        char chunk[65536];
        const ssize_t got = ::read(out_, chunk, sizeof chunk);
        if (got <= 0) return nullptr;
        buffer_.append(chunk, static_cast<std::size_t>(got));
      }
      FinderTests::runFor(0);  // the test's own observers
    }
  }

  // Asks for the window's state until it satisfies done, or the time is up; returns the last.
  nlohmann::json dumpUntil(const std::function<bool(const nlohmann::json&)>& done, double seconds) {
    nlohmann::json last;
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    do {
      last = ask("dump");
      if (last.is_object() && done(last)) return last;
      FinderTests::runFor(0.2);
    } while (g_get_monotonic_time() < end);
    return last;
  }

 private:
  GPid pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

const nlohmann::json* jobIn(const nlohmann::json& dump, const std::string& id) {
  if (!dump.is_object()) return nullptr;
  for (const auto& job : dump["jobs"]) {
    if (job.value("id", "") == id) return &job;
  }
  return nullptr;
}

std::string postConvert(const std::string& prefix, const std::vector<std::string>& paths,
                        const std::string& suffix) {
  const Request request(prefix + "-" + std::to_string(g_get_monotonic_time()),
                        RequestChannel::Action::convert, paths, suffix, false);
  RequestChannel::post(request);
  return request.id;
}

TEST(ConversionsWindow, ShowsProgressCancelsFailuresAndOutputs) {
  AppTests::Scratch scratch;
  AppTests::NotificationServer notifications;
  const std::string video = scratch / "holiday.mkv";
  MediaTests::makeVideo(video, 60, 640, 480, 25, {"-c:v", "mpeg4", "-q:v", "5"}, false);
  ASSERT_NE(environment->bus->startService("app.corvalin.Corvalin"), 0u);
  WindowUnderTest window;
  auto state = window.dumpUntil([](const nlohmann::json& d) { return d.value("converter", false); }, 30);
  ASSERT_TRUE(state.value("converter", false)) << state.dump();
  EXPECT_TRUE(state.value("empty", false)) << state.dump();
  screenshot("conversions-empty.png");

  // A long job: a minute of video to WebM (VP9, which takes many times longer to encode than
  // H.264, so the job still runs when the window cancels it); its progress comes from FFmpeg, and
  // rises. Picked from "Other Format…", it is named by that list's title.
  const std::string id = postConvert("LONG", {video}, "webm");
  FinderTests::Replies replies(id);
  double first = 0;
  state = window.dumpUntil(
      [&](const nlohmann::json& d) {
        const auto* job = jobIn(d, id);
        if (job == nullptr || job->value("state", "") != "running" || !(*job)["progress"].is_number()) return false;
        first = (*job)["progress"].get<double>();
        return first > 0;
      },
      120);
  ASSERT_GT(first, 0) << state.dump();
  const auto* running = jobIn(state, id);
  EXPECT_EQ(running->value("title", ""), "holiday.mkv → WebM") << running->dump();
  EXPECT_EQ(running->value("cancel", ""), "Cancel converting holiday.mkv");
  EXPECT_NE(running->value("detail", "").find(" elapsed"), std::string::npos) << running->dump();
  state = window.dumpUntil(
      [&](const nlohmann::json& d) {
        const auto* job = jobIn(d, id);
        return job != nullptr && (*job)["progress"].is_number() && (*job)["progress"].get<double>() > first;
      },
      120);
  ASSERT_NE(jobIn(state, id), nullptr);
  EXPECT_GT((*jobIn(state, id))["progress"].get<double>(), first) << state.dump();
  screenshot("conversions-running.png");

  // Cancel, through the window's own button: the job ends, and nothing is left behind.
  EXPECT_EQ(window.ask("cancel " + id).value("ok", false), true);
  state = window.dumpUntil(
      [&](const nlohmann::json& d) {
        const auto* job = jobIn(d, id);
        return job != nullptr && job->value("state", "") == "cancelled" && (*job)["cancel"].is_null();
      },
      60);
  ASSERT_NE(jobIn(state, id), nullptr) << state.dump();
  EXPECT_EQ(jobIn(state, id)->value("state", ""), "cancelled") << state.dump();
  EXPECT_EQ(jobIn(state, id)->value("detail", ""), "Cancelled") << state.dump();
  EXPECT_EQ((*jobIn(state, id))["problems"], nlohmann::json::array()) << "a cancelled item is no failure";
  ASSERT_TRUE(FinderTests::runUntil([&] { return replies.has(Reply::State::done); }, 30));
  EXPECT_EQ(AppTests::listing(scratch.path()), std::vector<std::string>{"holiday.mkv"});

  // A file FFmpeg cannot read: the window shows the reason the converter gave in its reply.
  const std::string broken = scratch / "broken.mkv";
  AppTests::writeText(broken, std::string(4096, 'x'));
  const std::string picture = scratch / "dot.png";
  AppTests::mustRun({"vips", "black", picture, "32", "24", "--bands", "3"});
  const std::string failedId = postConvert("BROKEN", {broken}, "mp4");
  const std::string madeId = postConvert("MADE", {picture}, "jpg");
  FinderTests::Replies failedReplies(failedId);
  FinderTests::Replies madeReplies(madeId);
  ASSERT_TRUE(FinderTests::runUntil(
      [&] { return failedReplies.has(Reply::State::done) && madeReplies.has(Reply::State::done); }, 60));
  const auto done = std::find_if(failedReplies.replies.begin(), failedReplies.replies.end(),
                                 [](const Reply& r) { return r.state == Reply::State::done; });
  ASSERT_EQ(done->items.size(), 1u);
  ASSERT_NE(done->items.front().status, RequestChannel::Status::converted);
  const std::string reason = "broken.mkv: " + done->items.front().message;
  state = window.dumpUntil(
      [&](const nlohmann::json& d) {
        const auto* failed = jobIn(d, failedId);
        const auto* made = jobIn(d, madeId);
        return failed != nullptr && made != nullptr && failed->value("state", "") != "running" &&
               made->value("state", "") != "running";
      },
      30);
  ASSERT_NE(jobIn(state, failedId), nullptr) << state.dump();
  EXPECT_EQ(jobIn(state, failedId)->value("state", ""), "failed");
  EXPECT_EQ(jobIn(state, failedId)->value("detail", "").rfind("0 of 1 item converted · 0:0", 0), 0u) << state.dump();
  EXPECT_EQ((*jobIn(state, failedId))["problems"], nlohmann::json::array({reason})) << state.dump();
  ASSERT_NE(jobIn(state, madeId), nullptr) << state.dump();
  EXPECT_EQ((*jobIn(state, madeId))["outputs"],
            nlohmann::json::parse(R"([{"name":"dot.jpg","buttons":["Open dot.jpg","Show dot.jpg in Files"]}])"))
      << state.dump();
  // Ended jobs are listed newest first.
  std::vector<std::string> order;
  for (const auto& job : state["jobs"]) order.push_back(job.value("id", ""));
  const auto at = [&](const std::string& which) { return std::find(order.begin(), order.end(), which) - order.begin(); };
  EXPECT_LT(at(failedId), at(id));
  screenshot("conversions-finished.png");

  // The preferences: each control changes its key, as a new reader of the settings sees it.
  ASSERT_EQ(window.ask("preferences").value("ok", false), true);
  struct Case {
    const char* key;
    const char* value;     // what a person picks or types
    const char* expected;  // the stored value, printed by GVariant
  } cases[] = {
      {"output-location", "In a subfolder", "'subfolder'"},
      {"collision-policy", "Skip, make nothing", "'skip'"},
      {"output-subfolder", "Done", "'Done'"},
      {"jpeg-quality", "42", "42"},
      {"notify", "false", "false"},
      {"progress-window", "Only when asked", "'never'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto answer = window.ask(std::string("set ") + c.key + " " + c.value);
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    EXPECT_EQ(answer.value("value", ""), c.expected) << answer.dump();
  }
  // The preset form offers each format as the menu names it, never by its token alone.
  const auto formats = window.ask("choices preset-target");
  ASSERT_EQ(formats.value("ok", false), true) << formats.dump();
  for (const auto& label : {"jpg+web — JPEG for the web", "mp4+720p — MP4, 720p", "webm — WebM",
                            "odt — OpenDocument text", "png — PNG", "zip — ZIP archive"}) {
    EXPECT_NE(std::find(formats["choices"].begin(), formats["choices"].end(), label), formats["choices"].end())
        << label << " in " << formats.dump();
  }
  for (const auto& label : formats["choices"]) EXPECT_NE(label.get<std::string>().find(" — "), std::string::npos) << label;
  // A number outside the key's range is held to it by the control, never stored.
  EXPECT_EQ(window.ask("set jpeg-quality 1000").value("value", ""), "100");
  screenshot("preferences.png");
  window.ask("quit", 5);
}

// Every page of the preferences, in English and in each language of the catalogues, shows each
// text whole: no title, description or chosen value is cut short with an ellipsis.
TEST(ConversionsWindow, ThePreferencesShowEveryTextWholeInEachLanguage) {
  const struct {
    const char* language;
    const char* locale;
  } languages[] = {{"en", "C.UTF-8"},          {"de", "de_DE.UTF-8"}, {"fr", "fr_FR.UTF-8"},
                   {"es", "es_ES.UTF-8"},      {"pt_BR", "pt_BR.UTF-8"}, {"pl", "pl_PL.UTF-8"},
                   {"ru", "ru_RU.UTF-8"}};
  for (const auto& l : languages) {
    SCOPED_TRACE(l.language);
    WindowUnderTest window({{"LANGUAGE", l.language},
                            {"LANG", l.locale},
                            {"LC_ALL", l.locale},
                            {"CORVALIN_LOCALEDIR", CORVALIN_BUILD_LOCALEDIR}});
    ASSERT_EQ(window.ask("preferences").value("ok", false), true);
    std::vector<std::string> titles;
    for (int n = 0;; ++n) {
      const auto answer = window.ask("page " + std::to_string(n));
      ASSERT_TRUE(answer.is_object()) << "page " << n;
      if (!answer.value("ok", false)) break;
      titles.push_back(answer.value("title", ""));
      EXPECT_EQ(answer["cut"], nlohmann::json::array()) << answer.dump();
      screenshot(std::string("preferences-") + l.language + "-" + std::to_string(n) + ".png");
    }
    ASSERT_EQ(titles.size(), 5u) << nlohmann::json(titles).dump();
    // The pages speak the language asked for (English only in English).
    EXPECT_EQ(titles[1] == "Quality", std::string(l.language) == "en") << titles[1];
    window.ask("quit", 5);
  }
}

}  // namespace
