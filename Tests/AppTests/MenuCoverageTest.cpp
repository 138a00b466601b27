// SPDX-License-Identifier: GPL-3.0-or-later
// What the menu offers, the converter makes. Over fixtures of every kind made here with the real
// tools (LibreOffice, FFmpeg, vips, ImageMagick), every target that `corvalin menu` offers for a
// file is performed with `corvalin convert` through the real dispatch (a private bus, the converter
// started by activation, each task in its confined child) and its output is opened by an
// independent reader (pdfinfo, pdftotext, vipsheader, ffprobe, unzip); an item that is not made
// must give one of the few reasons listed below. A target or kind that the menu starts to offer
// without the converter making it fails here by itself.
//
// And documents that are not what their names say (random bytes, a cut package, another format
// renamed): each is refused with the damaged-document message before the office sees it, nothing
// is written beside it, and the next request, a real document of that name, converts.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "AppTests/Scratch.h"
#include "FinderTests/PrivateBus.h"

namespace {

using AppTests::mustRun;
using AppTests::runCommand;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The converter the bus starts keeps its records and its office profiles here.
    state = std::make_unique<AppTests::Scratch>();
    g_setenv("XDG_STATE_HOME", (*state / "state").c_str(), TRUE);
    g_setenv("XDG_CACHE_HOME", (*state / "cache").c_str(), TRUE);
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

// The word every document fixture holds, looked for in what is made from it.
constexpr const char* word = "Harbour";

// ---- Making fixtures with the real tools

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string lastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string extensionOf(const std::string& path) {
  const std::string name = lastComponent(path);
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// The fixtures whose outputs must hold the document's word.
bool isDocument(const std::string& path) {
  static const std::vector<std::string> documents = {
      "txt", "docx", "doc", "odt", "rtf", "pdf", "csv", "xlsx", "xls",
      "ods", "pptx", "ppt", "odp", "odg", "html"};
  return std::find(documents.begin(), documents.end(), extensionOf(path)) != documents.end();
}

// LibreOffice's own conversion, with a profile of the suite's own: source → folder/stem.target.
void office(const std::string& profile, const std::string& source, const std::string& target,
            const std::string& infilter = {}) {
  std::vector<std::string> argv = {"soffice", "-env:UserInstallation=file://" + profile,
                                   "--headless", "--convert-to", target,
                                   "--outdir", folderOf(source)};
  if (!infilter.empty()) argv.push_back("--infilter=" + infilter);
  argv.push_back(source);
  mustRun(argv);
}

void ffmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  mustRun(arguments);
}

// Every fixture, by kind, in one folder; made once for the suite.
struct Fixtures {
  AppTests::Scratch folder;
  std::vector<std::string> files;

  std::string add(const std::string& name) {
    files.push_back(folder / name);
    return files.back();
  }

  Fixtures() {
    const std::string profile = folder / ".profile";
    const std::string tools = folder / ".tools";
    mustRun({"mkdir", "-p", tools});

    // Pictures: vips writes the common formats, ImageMagick the first picture and those libvips
    // reads only through the loaders the child is allowed (ICO, BMP, PSD), and GIF.
    const std::string png = add("photo.png");
    mustRun({"convert", "-size", "64x48", "gradient:red-blue", png});
    mustRun({"vips", "copy", png, add("photo.jpg")});
    mustRun({"vips", "copy", png, add("scan.tif")});
    mustRun({"vips", "copy", png, add("art.webp")});
    for (const char* name : {"icon.ico", "paint.bmp", "layers.psd", "anim.gif"}) {
      mustRun({"convert", png, add(name)});
    }
    AppTests::writeText(add("logo.svg"),
                        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"30\">"
                        "<rect width=\"40\" height=\"30\" fill=\"#3a6\"/></svg>\n");

    // Videos with a sound track and subtitles; sound files.
    const std::string subtitles = tools + "/subs.srt";
    AppTests::writeText(subtitles, "1\n00:00:00,000 --> 00:00:00,900\nHigh tide\n");
    for (const char* name : {"clip.mp4", "clip.mov"}) {
      ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-f", "lavfi", "-i",
              "sine=frequency=440:duration=1", "-i", subtitles, "-map", "0", "-map", "1", "-map",
              "2", "-c:v", "mpeg4", "-c:a", "aac", "-c:s", "mov_text", "-shortest", add(name)});
    }
    // Spoken words, so that the transcript has some: PocketSphinx's own test recording.
    for (const char* name : {"speech.wav", "speech.mp3"}) {
      ffmpeg({"-f", "s16le", "-ar", "16000", "-ac", "1", "-i",
              "/usr/share/pocketsphinx/test/data/goforward.raw", add(name)});
    }

    // Documents: a text and a table in every format LibreOffice writes; slides and a drawing from
    // a PDF through its imports; a web page.
    const std::string text = add("report.txt");
    AppTests::writeText(text, std::string(word) + " report\nLow tide at noon.\n");
    for (const char* target : {"docx", "doc", "odt", "rtf", "epub", "pdf"}) {
      office(profile, text, target);
      add(std::string("report.") + target);
    }
    mustRun({"mv", folder / "report.pdf", folder / "letter.pdf"});
    files.back() = folder / "letter.pdf";
    const std::string csv = add("tides.csv");
    AppTests::writeText(csv, std::string("Place,Height\n") + word + ",3.5\nBeach,1.25\n");
    for (const char* target : {"xlsx", "xls", "ods"}) {
      office(profile, csv, target);
      add(std::string("tides.") + target);
    }
    mustRun({"cp", folder / "letter.pdf", tools + "/slides.pdf"});
    for (const char* target : {"pptx", "ppt", "odp"}) {
      office(profile, tools + "/slides.pdf", target, "impress_pdf_import");
      mustRun({"mv", tools + "/slides." + target, add(std::string("slides.") + target)});
    }
    office(profile, tools + "/slides.pdf", "odg", "draw_pdf_import");
    mustRun({"mv", tools + "/slides.odg", add("sketch.odg")});
    AppTests::writeText(add("page.html"), std::string("<!DOCTYPE html><html><body><h1>") + word +
                                              "</h1><p>Tide table.</p></body></html>\n");

    // A folder of pictures; a file of no kind.
    mustRun({"mkdir", folder / "Album"});
    mustRun({"cp", png, folder / "Album/1.png"});
    mustRun({"cp", png, folder / "Album/2.png"});
    files.push_back(folder / "Album");
    std::ofstream(add("data.bin"), std::ios::binary) << std::string(300, '\x07');

    mustRun({"rm", "-rf", profile, tools});
  }
};

// ---- The menu and the dispatch, through the tool

struct Entry {
  std::int64_t tag = 0;
  std::string suffix;
};

std::vector<Entry> menuOf(const std::string& path) {
  const auto menu = nlohmann::json::parse(mustRun({CORVALIN_TOOL, "menu", "--json", path}));
  std::vector<Entry> entries;
  for (const auto& item : menu.at("items")) {
    if (item.value("action", "") != "convert") continue;
    entries.push_back({item.at("tag").get<std::int64_t>(), item.at("suffix").get<std::string>()});
  }
  return entries;
}

struct Outcome {
  std::string status;   // "converted" when the item lists outputs, else its status
  std::string message;  // the reason of an item not converted
  std::vector<std::string> outputs;
  std::string transcript;  // what the tool printed
};

// `corvalin convert --tag N path`, which waits for the job's end and lists the outputs, or the
// item's status and reason.
Outcome convert(const std::string& path, std::int64_t tag) {
  const auto result = runCommand({CORVALIN_TOOL, "convert", "--tag", std::to_string(tag), path});
  Outcome outcome;
  outcome.transcript = result.output;
  const auto done = result.output.find("\ndone");
  if (result.status != 0 || done == std::string::npos) return outcome;
  std::istringstream lines(result.output.substr(done + 1));
  std::string line;
  std::getline(lines, line);
  const std::string itemPrefix = "  " + path + ": ";
  while (std::getline(lines, line)) {
    if (line.starts_with(itemPrefix)) {
      const std::string rest = line.substr(itemPrefix.size());
      const auto comma = rest.find(", ");
      outcome.status = rest.substr(0, comma);
      outcome.message = comma == std::string::npos ? "" : rest.substr(comma + 2);
    } else if (line.starts_with("  /")) {
      outcome.outputs.push_back(line.substr(2));
      outcome.status = "converted";
    }
  }
  return outcome;
}

// ---- Independent readers

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What is wrong with an output of that format made from source, or "" when it reads right.
std::string problemWith(const std::string& output, const std::string& suffix,
                        const std::string& source) {
  const bool document = isDocument(source);
  if (suffix == "pdf") {
    const auto info = runCommand({"pdfinfo", output});
    if (info.status != 0 || !contains(info.output, "Pages:")) return "pdfinfo cannot read it";
    if (document && extensionOf(source) != "pdf") {
      const auto text = runCommand({"pdftotext", output, "-"});
      if (!contains(text.output, word)) return "its text lacks “" + std::string(word) + "”";
    }
    return {};
  }
  const std::map<std::string, std::string> loaders = {
      {"png", "pngload"}, {"jpg", "jpegload"}, {"jpg+web", "jpegload"},
      {"webp", "webpload"}, {"gif", "gifload"}};
  if (const auto loader = loaders.find(suffix); loader != loaders.end()) {
    const auto header = runCommand({"vipsheader", "-f", "vips-loader", output});
    return header.output == loader->second + "\n" ? "" : "vipsheader reads " + header.output;
  }
  if (suffix == "mp4" || suffix == "mp4+720p" || suffix == "m4a" || suffix == "mp3" ||
      suffix == "wav") {
    const auto probe = runCommand({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type",
                                   "-of", "csv=p=0", output});
    const bool video = suffix.starts_with("mp4");
    if (probe.status != 0) return "ffprobe cannot read it";
    if (video && !contains(probe.output, "video")) return "no video stream";
    if (!contains(probe.output, "audio")) return "no sound stream";
    return {};
  }
  if (suffix == "srt") {
    return contains(AppTests::readText(output), "-->") ? "" : "no subtitle in it";
  }
  if (suffix == "txt") {
    const std::string text = AppTests::readText(output);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      return "not UTF-8";
    }
    // A transcript holds the words heard; every other text holds the document's.
    if (document && !contains(text, word)) return "its text lacks “" + std::string(word) + "”";
    if (text.find_first_not_of(" \n") == std::string::npos) return "no words in it";
    return {};
  }
  if (suffix == "docx") {
    if (runCommand({"unzip", "-tq", output}).status != 0) return "unzip -t finds it damaged";
    const auto body = runCommand({"unzip", "-p", output, "word/document.xml"});
    if (!contains(body.output, word)) return "its text lacks “" + std::string(word) + "”";
    return {};
  }
  if (suffix == "zip") {
    return runCommand({"unzip", "-tq", output}).status == 0 ? "" : "unzip -t finds it damaged";
  }
  return "no reader knows “" + suffix + "”";
}

// The targets the menu offers that are answered "not-converted" instead, with the reason a
// person reads. Nothing else may be left unmade.
struct Unmade {
  std::string extension;
  std::string suffix;
  std::string reason;
};
const std::vector<Unmade> unmade = {
    // LibreOffice writes EPUB but has no import for it.
    {"epub", "pdf", "LibreOffice cannot open e-books (EPUB)"},
    {"epub", "docx", "LibreOffice cannot open e-books (EPUB)"},
    {"epub", "txt", "LibreOffice cannot open e-books (EPUB)"},
};

TEST(MenuCoverage, EveryTargetTheMenuOffersIsMadeAndReadsRight) {
  const Fixtures fixtures;
  std::size_t made = 0;
  for (const auto& file : fixtures.files) {
    const auto entries = menuOf(file);
    ASSERT_FALSE(entries.empty()) << file;
    for (const auto& entry : entries) {
      SCOPED_TRACE(file + " → " + entry.suffix);
      const Outcome outcome = convert(file, entry.tag);
      if (outcome.status != "converted") {
        const std::string extension =
            g_file_test(file.c_str(), G_FILE_TEST_IS_DIR) ? "/" : extensionOf(file);
        const bool listed = std::any_of(unmade.begin(), unmade.end(), [&](const Unmade& u) {
          return u.extension == extension && u.suffix == entry.suffix &&
                 outcome.status == "not-converted" && outcome.message == u.reason;
        });
        EXPECT_TRUE(listed) << outcome.transcript;
        continue;
      }
      ASSERT_FALSE(outcome.outputs.empty()) << outcome.transcript;
      for (const auto& output : outcome.outputs) {
        EXPECT_EQ(problemWith(output, entry.suffix, file), "") << output;
      }
      ++made;
    }
  }
  EXPECT_GT(made, fixtures.files.size());
}

// ---- Damaged and disguised documents

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

std::int64_t tagOf(const std::string& path, const std::string& suffix) {
  for (const auto& entry : menuOf(path)) {
    if (entry.suffix == suffix) return entry.tag;
  }
  ADD_FAILURE() << "the menu offers no “" << suffix << "” for " << path;
  return -1;
}

TEST(MenuCoverage, DamagedAndDisguisedDocumentsAreRefusedAndTheNextConverts) {
  AppTests::Scratch scratch;
  const std::string profile = scratch / ".profile";
  const std::string text = scratch / "real.txt";
  AppTests::writeText(text, std::string(word) + " notes\n");
  const std::string csv = scratch / "real.csv";
  AppTests::writeText(csv, std::string("Place\n") + word + "\n");
  for (const char* target : {"docx", "doc", "odt", "pdf"}) office(profile, text, target);
  for (const char* target : {"xlsx", "xls", "ods"}) office(profile, csv, target);
  office(profile, scratch / "real.pdf", "pptx", "impress_pdf_import");
  office(profile, scratch / "real.pdf", "ppt", "impress_pdf_import");
  const std::string cut = AppTests::readText(scratch / "real.xlsx");
  mustRun({"sh", "-c", "cd '" + scratch.path() + "' && echo hello > hello.txt && zip -q plain.zip hello.txt"});

  struct Case {
    const char* name;     // the disguised or damaged file
    std::string content;  // its bytes
    const char* real;     // a real document of that name's format
    const char* suffix;   // the target asked for
    const char* reason;
  } const cases[] = {
      {"random.docx", randomBytes(3000, 1), "real.docx", "pdf",
       "the document is damaged or is not a Word file"},
      {"plain zip.docx", AppTests::readText(scratch / "plain.zip"), "real.docx", "txt",
       "the document is damaged or is not a Word file"},
      {"cut.xlsx", cut.substr(0, cut.size() / 2), "real.xlsx", "pdf",
       "the document is damaged or is not an Excel file"},
      {"word.pptx", AppTests::readText(scratch / "real.docx"), "real.pptx", "pdf",
       "the document is damaged or is not a PowerPoint file"},
      {"random.odt", randomBytes(2000, 2), "real.odt", "pdf",
       "the document is damaged or is not an OpenDocument file"},
      {"sheet.odt", AppTests::readText(scratch / "real.ods"), "real.odt", "docx",
       "the document is damaged or is not an OpenDocument file"},
      {"text.doc", "Just some words.\n", "real.doc", "pdf",
       "the document is damaged or is not a Word file"},
      {"word.xls", AppTests::readText(scratch / "real.doc"), "real.xls", "pdf",
       "the document is damaged or is not an Excel file"},
      {"random.ppt", randomBytes(4096, 3), "real.ppt", "pdf",
       "the document is damaged or is not a PowerPoint file"},
      {"binary.txt", randomBytes(2000, 4), "real.txt", "pdf",
       "the document is damaged or is not a text file"},
      {"random.pdf", randomBytes(2000, 5), "real.pdf", "docx",
       "the document is damaged or is not a PDF file"},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = scratch / ("case " + std::to_string(++serial));
    mustRun({"mkdir", folder});
    const std::string path = folder + "/" + c.name;
    {
      std::ofstream out(path, std::ios::binary);
      out << c.content;
    }
    const Outcome refused = convert(path, tagOf(path, c.suffix));
    EXPECT_EQ(refused.status, "failed") << refused.transcript;
    EXPECT_EQ(refused.message, c.reason) << refused.transcript;
    EXPECT_EQ(AppTests::listing(folder), std::vector<std::string>{c.name}) << "nothing written";

    const std::string real = folder + "/next." + extensionOf(c.real);
    mustRun({"cp", scratch / c.real, real});
    const Outcome next = convert(real, tagOf(real, c.suffix));
    ASSERT_EQ(next.status, "converted") << next.transcript;
    for (const auto& output : next.outputs) {
      EXPECT_EQ(problemWith(output, c.suffix, real), "") << output;
    }
  }
}

}  // namespace
