// SPDX-License-Identifier: GPL-3.0-or-later
// corvalin-app on a private bus, started by activation as the desktop starts it, with an X display
// of the suite's own (Xvfb): "Other Format…" and "Explain First…" open the real format window,
// which lists the selection's targets; a pick, played through the window's test hooks, converts,
// and the output appears beside the source. A transcript's notification, and the listing of
// `corvalin convert`, say which language the transcript assumed.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "AppTests/NotificationServer.h"
#include "FinderTests/PrivateBus.h"
#include "MediaTests/MediaFixtures.h"
#include "MediaTests/VirtualDisplay.h"

namespace {

using namespace MediaTests;

// The window started by the converter writes its rows to hooks/rows.json and picks "wav", which
// both a video and a sound file offer.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    display = std::make_unique<VirtualDisplay>();
    hooks = std::make_unique<TempFolder>();
    // Before the bus starts: the bus hands its environment to the converter it activates.
    display->use();
    g_setenv("CORVALIN_PALETTE_DUMP", (*hooks / "rows.json").c_str(), TRUE);
    g_setenv("CORVALIN_PALETTE_CHOOSE", "wav", TRUE);
    bus = std::make_unique<FinderTests::PrivateBus>();
    bus->addService("app.corvalin.Corvalin", {CORVALIN_APP_BINARY, "--gapplication-service"});
  }
  void TearDown() override {
    bus.reset();
    hooks.reset();
    display.reset();
  }
  std::unique_ptr<VirtualDisplay> display;
  std::unique_ptr<TempFolder> hooks;
  std::unique_ptr<FinderTests::PrivateBus> bus;
};
auto* const environment =
    static_cast<Environment*>(::testing::AddGlobalTestEnvironment(new Environment));

std::vector<nlohmann::json> readRows(const std::string& path) {
  std::vector<nlohmann::json> rows;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) rows.push_back(nlohmann::json::parse(line));
  return rows;
}

TEST(MediaBus, TheFormatWindowListsTheTargetsAndItsPickConverts) {
  struct Case {
    const char* entry;  // the corvalin command of the menu entry
    std::string source;
    std::vector<std::string> suffixes;  // the rows: the menu's targets first, then the extras
    std::string output;
  } cases[] = {
      {"other", "clip.mkv",
       {"mp4", "mp4+720p", "gif", "m4a", "srt", "webm", "mkv", "mp3", "wav", "flac", "zip"},
       "clip.wav"},
      {"explain", "tone.flac", {"m4a", "mp3", "wav", "txt", "flac", "ogg", "zip"}, "tone.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    TempFolder folder;
    const std::string source = folder / c.source;
    if (c.source.ends_with(".mkv")) {
      makeVideo(source, 1.0, 320, 240, 10, {"-c:v", "libx264", "-c:a", "aac"});
    } else {
      makeSound(source, 1.0, {"-c:a", "flac"});
    }
    const std::string rows = *environment->hooks / "rows.json";
    ::unlink(rows.c_str());
    const auto asked = runTool({CORVALIN_TOOL, c.entry, source});
    ASSERT_EQ(asked.status, 0) << asked.out << asked.err;

    // The pick is converted as a request of its own; the output appears beside the source, and
    // nothing else does.
    const std::string output = folder / c.output;
    std::vector<std::string> expectedNames = {c.output, c.source};
    std::sort(expectedNames.begin(), expectedNames.end());
    ASSERT_TRUE(FinderTests::runUntil([&] { return folder.names() == expectedNames; }, 120))
        << testing::PrintToString(folder.names());
    const auto probe = ffprobe(output);
    ASSERT_FALSE(probe.is_null());
    const auto sound = firstStream(probe, "audio");
    ASSERT_FALSE(sound.is_null());
    EXPECT_EQ(sound["codec_name"], "pcm_s16le");
    EXPECT_NEAR(durationOf(probe), 1.0, 0.1);

    // What the window showed, read back from its widgets.
    std::vector<std::string> shown;
    for (const auto& row : readRows(rows)) {
      shown.push_back(row["suffix"]);
      EXPECT_TRUE(row["sensitive"].get<bool>()) << row.dump();
    }
    EXPECT_EQ(shown, c.suffixes);
  }
}

TEST(MediaBus, TheTranscriptSaysWhichLanguageItAssumed) {
  TempFolder folder;
  AppTests::NotificationServer notifications;
  const std::string source = folder / "goforward.wav";
  ASSERT_EQ(runTool({"ffmpeg", "-v", "error", "-f", "s16le", "-ar", "16000", "-ac", "1", "-i",
                     "/usr/share/pocketsphinx/test/data/goforward.raw", source})
                .status,
            0);
  // The menu's own tag of the Transcript entry.
  const auto menu = nlohmann::json::parse(runTool({CORVALIN_TOOL, "menu", "--json", source}).out);
  std::string tag;
  for (const auto& item : menu["items"]) {
    if (item.value("suffix", "") == "txt") tag = std::to_string(item["tag"].get<int>());
  }
  ASSERT_FALSE(tag.empty()) << menu.dump();

  const auto converted = runTool({CORVALIN_TOOL, "convert", "--tag", tag, source});
  ASSERT_EQ(converted.status, 0) << converted.out << converted.err;
  const std::string transcript = folder / "goforward.txt";
  EXPECT_NE(converted.out.find("  " + transcript + "\n    Transcribed as US English speech\n"),
            std::string::npos)
      << converted.out;
  std::ifstream in(transcript);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("forward"), std::string::npos) << text;

  // The job's last notification (a longer one shows its progress first, under the same id).
  const auto made = [&] {
    return std::find_if(notifications.shown.begin(), notifications.shown.end(), [](const auto& n) {
      return n.summary == "Made “goforward.txt”";
    });
  };
  ASSERT_TRUE(FinderTests::runUntil([&] { return made() != notifications.shown.end(); }, 10));
  EXPECT_EQ(made()->body, "“goforward.wav”: Transcribed as US English speech");
}

}  // namespace
