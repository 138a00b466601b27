// SPDX-License-Identifier: GPL-3.0-or-later
// The palette's catalogue, and the real GTK window under Xvfb, driven through its test hooks
// (the rows read back from the widgets, a row activated through the list's own signal).
#include "CorvalinApp/Palette/PaletteCatalogue.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "MediaTests/MediaFixtures.h"
#include "MediaTests/VirtualDisplay.h"

namespace {

using namespace CorvalinApp;
using namespace MediaTests;

// Checks the palette in two layers. The catalogue tests put files in a temporary folder, ask
// PaletteCatalogue::entries for the list, and compare suffixes, titles, output names and stated
// losses. The window tests turn such a list into JSON with windowInput, hand it to the palette
// binary on standard input, and judge the run by exit status, standard output and the dumped rows,
// which readLines parses one JSON value per line. Runs that need a display share one Xvfb server,
// which the first call of suiteDisplay starts.
std::vector<nlohmann::json> readLines(const std::string& path) {
  std::vector<nlohmann::json> rows;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) rows.push_back(nlohmann::json::parse(line));
  return rows;
}

// The suite's own X server, ended when the suite exits.
const VirtualDisplay& suiteDisplay() {
  // A local static is built on the first call, so running the catalogue tests alone starts no
  // server. If the constructor throws, the next call tries again.
  static const VirtualDisplay display;
  return display;
}

// Runs a shell command on the suite's X server.
ToolResult runOnDisplay(const std::string& command) {
  // The variables are set through env for this child, and the test process keeps its own
  // environment. WAYLAND_DISPLAY is removed because GTK could otherwise open the window in the
  // developer's Wayland session instead of on Xvfb.
  return runTool({"env", "-u", "WAYLAND_DISPLAY", "DISPLAY=" + suiteDisplay().name(),
                  VirtualDisplay::withoutGL, "sh", "-c", command});
}

// Runs the window with that input; under Xvfb unless withoutDisplay.
ToolResult runWindow(const TempFolder& folder, const nlohmann::json& input,
                     const std::vector<std::string>& arguments, bool withoutDisplay = false) {
  writeFile(folder / "input.json", input.dump());
  // The command goes through a shell for the sake of the input redirection, so the binary, the
  // arguments and the input path stand in single quotes. Spaces and "+" pass unchanged; an
  // argument must not hold a single quote itself.
  std::string command = std::string("'") + CORVALIN_PALETTE_BINARY + "'";
  for (const auto& a : arguments) command += " '" + a + "'";
  // The "/" binds tighter than "+", so the folder's path is joined to the file name first and the
  // quotes are then put around the result.
  command += " < '" + folder / "input.json" + "'";
  if (withoutDisplay) {
    // Both display variables are taken away, since either one could lead GTK to a screen. This
    // branch does not touch suiteDisplay, so no server is started for it.
    return runTool({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "sh", "-c", command});
  }
  return runOnDisplay(command);
}

// The file is empty, so the list cannot come from its contents: the name clip.mov is enough to
// make it a video. The whole order is compared because users see it, and because other tests here
// pick entries by position.
TEST(PaletteCatalogue, VideoListsTheMenusTargetsThenTheEnginesExtras) {
  TempFolder folder;
  writeFile(folder / "clip.mov", "");
  const std::vector<std::string> paths = {folder / "clip.mov"};
  const auto list = PaletteCatalogue::entries(paths, {});
  std::vector<std::string> suffixes;
  for (const auto& e : list) suffixes.push_back(e.suffix);
  EXPECT_EQ(suffixes, (std::vector<std::string>{"mp4", "mp4+720p", "gif", "m4a", "srt", "webm",
                                                "mkv", "mp3", "wav", "flac", "zip"}));
  // Entry 1 is mp4+720p. The part of the token after "+" shows up in brackets before the
  // extension, which keeps this output apart from that of plain mp4.
  EXPECT_EQ(list[1].outputNames, std::vector<std::string>{"clip (720p).mp4"});
  EXPECT_EQ(list[1].engine, "FFmpeg");
  EXPECT_TRUE(list[1].available);
  EXPECT_NE(list[2].loses.find("sound"), std::string::npos);
}

// Two pictures tell the two kinds of target apart: PDF gathers them into one file named after the
// first source, while JPEG gives one output per source, in the order of the sources.
TEST(PaletteCatalogue, CombinedTargetsNameOneOutput) {
  TempFolder folder;
  writeFile(folder / "a.png", "");
  writeFile(folder / "b.png", "");
  const std::vector<std::string> paths = {folder / "a.png", folder / "b.png"};
  // A target is a title followed by its suffix. These stand for formats that converters add to the
  // menu's own.
  const std::vector<CorvalinBase::FinderMenu::Target> extra = {{"AVIF", "avif"}, {"TIFF", "tif"}};
  const auto list = PaletteCatalogue::entries(paths, extra);
  const auto pdf = std::find_if(list.begin(), list.end(), [](auto& e) { return e.suffix == "pdf"; });
  ASSERT_NE(pdf, list.end());
  EXPECT_EQ(pdf->title, "One PDF");
  EXPECT_EQ(pdf->outputNames, std::vector<std::string>{"a.pdf"});
  const auto jpg = std::find_if(list.begin(), list.end(), [](auto& e) { return e.suffix == "jpg"; });
  ASSERT_NE(jpg, list.end());
  EXPECT_EQ(jpg->outputNames, (std::vector<std::string>{"a.jpg", "b.jpg"}));
  EXPECT_NE(jpg->loses.find("JPEG has no transparency: transparent parts become white"),
            std::string::npos);
  // Converters' extra formats come after the menu's own.
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](auto& e) { return e.suffix == "avif"; }));
}

// The names follow the preferences as the conversion does: where outputs go (shown with the
// folder when it is not the sources' own) and what a taken name leads to. Predicting makes
// nothing, not even the subfolder.
TEST(PaletteCatalogue, OutputNamesFollowTheOutputLocationAndTheCollisionPolicy) {
  TempFolder folder;
  writeFile(folder / "a.png", "");
  // This file takes the name a JPEG of a.png would get, so the rows that write beside the source
  // meet a collision. Taken/a.jpg does the same for one subfolder, while Converted and the chosen
  // folder leave the name free.
  writeFile(folder / "a.jpg", "");
  ::mkdir((folder / "Taken").c_str(), 0755);
  writeFile(folder / "Taken/a.jpg", "");
  TempFolder elsewhere;  // a chosen folder away from the sources
  const std::vector<std::string> paths = {folder / "a.png"};
  // PNG is offered for a PNG source on purpose: the wished name a.png is then the source itself,
  // and even the replacing policy has to move on to "a 2.png".
  const std::vector<CorvalinBase::FinderMenu::Target> extra = {{"PNG", "png"}};
  // Builds settings in which just the location, the two folders and the collision policy differ
  // from the defaults, so a row's result can be traced to those four values.
  const auto with = [](OutputLocation location, std::string subfolder, std::string chosen,
                       CollisionPolicy collision) {
    Settings settings;
    settings.outputLocation = location;
    settings.outputSubfolder = std::move(subfolder);
    settings.outputFolder = std::move(chosen);
    settings.collisionPolicy = collision;
    return settings;
  };
  using L = OutputLocation;
  using C = CollisionPolicy;
  // The expected name is a std::string and not a literal pointer, because the chosen folder's row
  // builds it from a temporary path known at run time.
  const struct {
    const char* name;
    Settings settings;
    const char* suffix;
    std::string expected;
  } cases[] = {
      {"beside, renamed", with(L::besideSource, "", "", C::rename), "jpg", "a 2.jpg"},
      {"in a subfolder not made yet", with(L::subfolder, "Converted", "", C::rename), "jpg",
       "Converted/a.jpg"},
      {"in a subfolder holding the name", with(L::subfolder, "Taken", "", C::rename), "jpg",
       "Taken/a 2.jpg"},
      {"in a chosen folder", with(L::folder, "", elsewhere.path(), C::rename), "jpg",
       elsewhere / "a.jpg"},
      {"replacing", with(L::besideSource, "", "", C::replace), "jpg",
       "a.jpg (the earlier file of that name goes to the Trash)"},
      {"replacing never takes the source's own name", with(L::besideSource, "", "", C::replace),
       "png", "a 2.png"},
      {"skipping", with(L::besideSource, "", "", C::skip), "jpg",
       "nothing: a.jpg is there already and is left as it is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = PaletteCatalogue::entries(paths, extra, c.settings);
    const auto entry = std::find_if(list.begin(), list.end(),
                                    [&](const auto& e) { return e.suffix == c.suffix; });
    ASSERT_NE(entry, list.end());
    // There is one source, so one name is expected in each row. For the skipping policy that
    // single element is a sentence saying that nothing is made.
    EXPECT_EQ(entry->outputNames, std::vector<std::string>{c.expected});
  }
  // By now the table has predicted Converted/a.jpg, so a stat that still fails shows that the
  // folder was named without being created.
  struct stat status {};
  EXPECT_NE(::stat((folder / "Converted").c_str(), &status), 0) << "nothing made by predicting";
}

// Three presets go in and two come out ahead of the usual list, in the order given. The PDF one is
// dropped because the selection holds videos.
TEST(PaletteCatalogue, PresetsThatSuitTheSelectionComeFirstDescribedByTheirSettings) {
  TempFolder folder;
  writeFile(folder / "a.mov", "");
  writeFile(folder / "b.mov", "");
  const std::vector<std::string> paths = {folder / "a.mov", folder / "b.mov"};
  Preset phone;
  phone.id = "phone-video";
  phone.name = "Phone video";
  phone.target = "mp4+720p";
  phone.videoQuality = VideoQuality::small;
  phone.audioBitrate = 96;
  Preset print;  // not for videos: left out
  print.id = "print-pdf";
  print.name = "Print PDF";
  print.target = "pdf";
  Preset gif;
  gif.id = "gif";
  gif.name = "Short loop";
  gif.target = "gif";
  const std::vector<Preset> presets = {phone, print, gif};
  const auto list = PaletteCatalogue::entries(paths, {}, presets);
  const auto plain = PaletteCatalogue::entries(paths, {});
  // Asserted before the indexing and the range comparison below, which rely on there being two
  // entries more than in the plain list.
  ASSERT_EQ(list.size(), plain.size() + 2);
  EXPECT_EQ(list[0].suffix, "preset:phone-video");
  EXPECT_EQ(list[0].title, "Phone video");
  EXPECT_TRUE(list[0].preset);
  EXPECT_EQ(list[0].outputNames, (std::vector<std::string>{"a (720p).mp4", "b (720p).mp4"}));
  // The description is put together from the preset's own values: the 720p in the target gives the
  // line limit, and the quality and the 96 give the second phrase.
  EXPECT_NE(list[0].produces.find("at most 720 lines"), std::string::npos) << list[0].produces;
  EXPECT_NE(list[0].produces.find("video quality small, sound at 96 kbit/s"), std::string::npos)
      << list[0].produces;
  EXPECT_EQ(list[1].suffix, "preset:gif");
  EXPECT_FALSE(list[2].preset);
  // From the third entry on, the list equals the one made without presets, so adding presets
  // shifts the formats but changes none of them.
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), list.begin() + 2));
  // The second argument selects the explaining mode, which the window tests below exercise. Here
  // it matters that the preset mark reaches the JSON for both kinds of entry.
  const auto input = PaletteCatalogue::windowInput(paths, true, list);
  EXPECT_EQ(input["entries"][0]["preset"], true);
  EXPECT_EQ(input["entries"][2]["preset"], false);
}

// One input serves three runs of the window: a successful pick with the rows dumped, a pick of a
// row that is switched off, and Escape. Standard output carries the answer, so it must be empty
// when nothing was picked.
TEST(PaletteWindow, ListsTheTargetsAndAPickAnswersItsSuffix) {
  TempFolder folder;
  writeFile(folder / "clip.mov", "");
  const std::vector<std::string> paths = {folder / "clip.mov"};
  Preset phone;  // a preset with a long description
  phone.id = "phone-video";
  phone.name = "Phone video";
  phone.target = "mp4+720p";
  phone.videoQuality = VideoQuality::small;
  phone.audioBitrate = 96;
  phone.jpegQuality = 70;
  // Not const, because one entry is switched off below before the list is turned into input.
  auto list = PaletteCatalogue::entries(paths, {}, std::vector<Preset>{phone});
  ASSERT_TRUE(list[0].preset);
  // With the preset in front, position 4 is m4a: preset, mp4, mp4+720p, gif, m4a. The webm row
  // picked below stays available.
  list[4].available = false;  // as if its engine were missing
  list[4].unavailableReason = "Videos are converted by FFmpeg, which is not installed";
  const auto input = PaletteCatalogue::windowInput(paths, false, list);
  const auto result =
      runWindow(folder, input, {"--dump", folder / "rows.json", "--choose", "webm"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "webm\n");
  const auto rows = readLines(folder / "rows.json");
  // The loop indexes both sequences with one counter, so their sizes have to agree first.
  ASSERT_EQ(rows.size(), list.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(list[i].suffix);
    EXPECT_EQ(rows[i]["suffix"], list[i].suffix);
    // A format reads as its menu entry; a preset by its name alone, never its token.
    EXPECT_EQ(rows[i]["title"], list[i].preset ? list[i].title : list[i].suffix + " — " + list[i].title);
    EXPECT_EQ(rows[i]["sensitive"], list[i].available);
    EXPECT_EQ(rows[i]["cut"], nlohmann::json::array()) << "no text is cut short";
    // A row says what it makes, not which engine makes it.
    if (list[i].available) {
      std::string produces = list[i].produces;
      // The window shows the description with a capital first letter. The cast to unsigned char is
      // needed because toupper is undefined for negative char values.
      produces[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(produces[0])));
      EXPECT_EQ(rows[i]["subtitle"], produces);
      EXPECT_EQ(rows[i]["subtitle"].get<std::string>().find(list[i].engine), std::string::npos);
    }
  }
  // On a row that is switched off, the reason takes the place of the description.
  EXPECT_EQ(rows[4]["subtitle"], "Videos are converted by FFmpeg, which is not installed");
  // A row that cannot be picked does not answer (the hook then closes the window).
  const auto refused = runWindow(folder, input, {"--choose", list[4].suffix});
  // Status 1 means that the window closed without a pick, as opposed to 0 with an answer and 3
  // when there is no display.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // Escape closes the window, picking nothing.
  const auto escaped = runWindow(folder, input, {"--escape"});
  EXPECT_EQ(escaped.status, 1) << escaped.err;
  EXPECT_EQ(escaped.out, "");
}

TEST(PaletteWindow, ExplainingModeSaysWhatEachTargetMakesAndLoses) {
  TempFolder folder;
  writeFile(folder / "clip.mov", "");
  const std::vector<std::string> paths = {folder / "clip.mov"};
  const auto list = PaletteCatalogue::entries(paths, {});
  const auto result = runWindow(folder, PaletteCatalogue::windowInput(paths, true, list),
                                {"--dump", folder / "rows.json", "--choose", "mp4+720p"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "mp4+720p\n");
  const auto rows = readLines(folder / "rows.json");
  // Row 1 is read next. There is no preset here, so that row is mp4+720p.
  ASSERT_GE(rows.size(), 3u);
  const std::string subtitle = rows[1]["subtitle"];
  EXPECT_NE(subtitle.find("made by FFmpeg"), std::string::npos) << subtitle;
  EXPECT_NE(subtitle.find("Output: clip (720p).mp4."), std::string::npos) << subtitle;
  EXPECT_NE(subtitle.find("Lost: detail above 720 lines"), std::string::npos) << subtitle;
  // The explaining texts are longer than the plain ones, so the check for cut text is made again
  // in this mode.
  for (const auto& row : rows) EXPECT_EQ(row["cut"], nlohmann::json::array()) << row.dump();
}

// The last argument of runWindow takes the display away. Status 3 lets a caller tell this case
// from a window that was closed without a pick, and the explanation goes to standard error so that
// standard output stays free for answers.
TEST(PaletteWindow, WithoutADisplayItSaysSoInsteadOfFailing) {
  TempFolder folder;
  writeFile(folder / "clip.mov", "");
  const std::vector<std::string> paths = {folder / "clip.mov"};
  const auto result = runWindow(
      folder, PaletteCatalogue::windowInput(paths, false, PaletteCatalogue::entries(paths, {})),
      {"--choose", "mp4"}, true);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("There is no display to show the window on"), std::string::npos);
}

// "Save as Preset…" in Other Format keeps a listed format under a name, through the window's own
// dialog; the settings database, read back by the gsettings tool, holds it. The settings live in
// a key file of the test's own, which both programs read.
TEST(PaletteWindow, SaveAsPresetKeepsTheFormatUnderAName) {
  TempFolder folder;
  writeFile(folder / "clip.mov", "");
  const std::vector<std::string> paths = {folder / "clip.mov"};
  const auto input = PaletteCatalogue::windowInput(paths, false, PaletteCatalogue::entries(paths, {}));
  writeFile(folder / "input.json", input.dump());
  // The prefix goes before the palette as well as before gsettings, so both use the key file under
  // the test's folder and the user's own settings stay untouched. Its trailing space separates it
  // from the command that follows.
  const std::string env = "env GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME='" + folder / "config" + "' ";
  const auto saved = runOnDisplay(env + "'" + CORVALIN_PALETTE_BINARY +
                                  "' --save-preset 'Phone video=mp4+720p' < '" +
                                  folder / "input.json" + "'");
  EXPECT_EQ(saved.out, "Saved “Phone video”.\n") << saved.err;
  const auto ids = runTool({"sh", "-c", env + "gsettings get app.corvalin.Corvalin preset-ids"});
  // The id comes from the name, "Phone video" giving phone-video. gsettings prints values in
  // GVariant text form, hence the brackets and quotes.
  EXPECT_EQ(ids.out, "['phone-video']\n") << ids.err;
  // Each preset lives at a path of its own, so the schema name is followed by a colon and the
  // path, which contains the id.
  const auto target = runTool({"sh", "-c", env + "gsettings get app.corvalin.Corvalin.Preset:"
                                                 "/app/corvalin/Corvalin/presets/phone-video/ target"});
  EXPECT_EQ(target.out, "'mp4+720p'\n") << target.err;
  // A name taken already is refused, with the reason, and nothing more is kept.
  const auto again = runOnDisplay(env + "'" + CORVALIN_PALETTE_BINARY +
                                  "' --save-preset 'Phone video=mp4' < '" + folder / "input.json" + "'");
  EXPECT_NE(again.out.find("Phone video"), std::string::npos) << again.out;
  // The second attempt used another target under the same name; the list still holds the one id.
  EXPECT_EQ(runTool({"sh", "-c", env + "gsettings get app.corvalin.Corvalin preset-ids"}).out,
            "['phone-video']\n");
}

}  // namespace
