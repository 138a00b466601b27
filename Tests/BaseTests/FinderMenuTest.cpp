// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinBase/FinderMenu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "CorvalinBase/internal/CaseMapping.h"
#include "support/Hex.h"

#include <map>
#include <sstream>

using namespace CorvalinBase;
using FinderMenu::Target;

namespace {

// Puts the scheme in front of the path unchanged, so callers write percent escapes themselves and
// mark a folder with a trailing slash.
std::vector<std::string> items(std::initializer_list<std::string> paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back("file://" + path);
  return out;
}

std::string titles(const std::vector<Target>& targets) {
  std::string out;
  for (const auto& target : targets) out += (out.empty() ? "" : " | ") + target.title;
  return out;
}

// Suffixes are joined by single spaces, the same form as the table's base lists, so expected and
// actual lists compare as plain text.
std::string suffixes(const std::vector<Target>& targets) {
  std::string out;
  for (const auto& target : targets) out += (out.empty() ? "" : " ") + target.suffix;
  return out;
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF. It maps byte by byte, which is enough for the ASCII extensions of the table.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The content-type answers the whole menu rests on: each extension of the table, written in
// lower and upper case, must land in its kind (seen through the targets offered for two such
// files) and give its header noun.
TEST(FinderMenu, ClassifiesTheExtensionTable) {
  struct Row {
    std::string kind, noun, baseSuffixes, extensions;
  } rows[] = {
      {"image", "pictures", "jpg png webp jpg+web pdf",
       "jpg jpeg png gif tif tiff bmp webp heic heif avif svg ico psd tga"},
      {"video", "videos", "mp4 mp4+720p gif m4a srt",
       "mp4 m4v mov avi mkv webm mpg mpeg wmv flv 3gp mpeg4"},
      {"audio", "sound files", "m4a mp3 wav txt", "mp3 m4a aac wav aif aiff flac ogg opus wma"},
      {"pdf", "PDFs", "png txt docx", "pdf"},
      {"text", "files", "pdf docx txt",
       "txt md csv tsv json xml html htm rtf log yaml c cpp py sh"},
      {"composite", "files", "pdf docx txt",
       "doc docx xls xlsx ppt pptx odt ods odp pages numbers key epub"},
      {"other", "files", "zip", "zip tar gz 7z dmg iso exe deb ttf otf qqqzz"},
  };
  for (const auto& row : rows) {
    std::istringstream words(row.extensions);
    for (std::string lower; words >> lower;) {
      for (const std::string& written : {lower, upper(lower)}) {
        SCOPED_TRACE(row.kind + ": " + written);
        // Two files are needed: a single one would be headed by its own name and would not show
        // the noun.
        const auto two = items({"/t/a." + written, "/t/b." + written});
        // The PDF noun already names the format, so the extension is left out: "2 PDFs", but "2
        // JPG pictures" for two .jpg files.
        const std::string expectedHeader =
            "2 " + (row.kind == "pdf" ? "" : upper(written) + " ") + row.noun;
        EXPECT_EQ(FinderMenu::header(two), expectedHeader);
        // Expected list: the kind's base list without the targets in the files' own format.
        std::string expected;
        std::istringstream base(row.baseSuffixes);
        for (std::string suffix; base >> suffix;) {
          // Comparing through alias() makes .jpeg files lose the jpg target, leaving "png webp
          // jpg+web pdf". The lower-case form is used for both spellings, so capitals must not
          // change what is offered.
          if (FinderMenu::alias(suffix) == FinderMenu::alias(lower)) continue;
          expected += (expected.empty() ? "" : " ") + suffix;
        }
        EXPECT_EQ(suffixes(FinderMenu::targets(two)), expected);
      }
    }
  }
}

// One item is headed by its own name; several by their count, the extension they share in
// capitals, and a noun for the kind they share. A .jpg with a .jpeg shares only the kind, giving
// "2 pictures"; pictures mixed with a video and a text share neither, giving "5 files". Extensions
// are compared after full case mapping, so "straße" and "STRASSE" count as the same one.
TEST(FinderMenu, HeadersOfSelections) {
  struct Case {
    std::vector<std::string> selection;
    std::string header;
  } cases[] = {
      {items({"/p/a.png"}), "a.png"},
      {items({"/p/My%20Photos/"}), "My Photos"},  // one folder: its decoded name
      {items({"/p/a.png", "/p/b.png", "/p/c.png"}), "3 PNG pictures"},
      {items({"/p/a.jpeg", "/p/b.jpeg", "/p/c.jpeg"}), "3 JPEG pictures"},
      {items({"/p/a.jpg", "/p/b.jpeg"}), "2 pictures"},  // no aliasing in the header
      {items({"/p/a.pdf", "/p/b.pdf", "/p/c.pdf"}), "3 PDFs"},
      {items({"/p/a.docx", "/p/b.docx"}), "2 DOCX files"},
      {items({"/p/a.zip", "/p/b.zip"}), "2 ZIP files"},
      {items({"/p/a.png", "/p/b.mov", "/p/c.txt", "/p/d.png", "/p/e.png"}), "5 files"},
      {items({"/p/a/", "/p/b/"}), "2 folders"},
      {{}, "0 folders"},
      {items({"/p/Shots.png/", "/p/b.png"}), "2 PNG pictures"},  // folders judged by name here
      {items({"/p/README", "/p/LICENSE"}), "2 files"},          // empty extension never shown
      {items({"/p/a.mp3", "/p/b.wav"}), "2 sound files"},
      {items({"/p/a.%C3%A9t%C3%A9", "/p/b.%C3%89T%C3%89"}), "2 \u00C9T\u00C9 files"},  // full case mapping
      {items({"/p/a.stra\u00DFe", "/p/b.STRASSE"}), "2 STRASSE files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(FinderMenu::header(c.selection), c.header);
  }
}

// A catalogue of the test's own: what header() asked for, and the text it is given back.
struct Asked {
  std::string singular, plural;
  unsigned long count = 0;
};
Asked asked;
const char* reply = nullptr;
const char* recordingForm(const char* singular, const char* plural, unsigned long count) {
  asked = {singular, plural, count};
  return reply;
}

TEST(FinderMenu, HeaderCountsComeThroughThePluralLookup) {
  struct Case {
    const char* name;
    std::vector<std::string> selection;
    std::string singular, plural;  // the English forms the lookup is asked for
    unsigned long count;
    const char* translation;  // what the lookup answers
    std::string header;
  } cases[] = {
      {"extension and count reordered", items({"/p/a.png", "/p/b.png", "/p/c.png"}),
       "%1$lu %2$s picture", "%1$lu %2$s pictures", 3, "%2$s ×%1$lu", "PNG ×3"},
      {"unnumbered forms", items({"/p/a.png", "/p/b.png"}), "%1$lu %2$s picture",
       "%1$lu %2$s pictures", 2, "%lu obrazy %s", "2 obrazy PNG"},
      {"PDFs never with their extension", items({"/p/a.pdf", "/p/b.pdf"}), "%lu PDF", "%lu PDFs",
       2, "%lu PDF-Dateien", "2 PDF-Dateien"},
      {"folders", items({"/p/a/", "/p/b/", "/p/c/", "/p/d/", "/p/e/"}), "%lu folder",
       "%lu folders", 5, "%lu katalogów", "5 katalogów"},
      {"no selection", {}, "%lu folder", "%lu folders", 0, "%lu dossier", "0 dossier"},
      {"mixed kinds", items({"/p/a.png", "/p/b.mov"}), "%lu file", "%lu files", 2,
       "%lu Dateien", "2 Dateien"},
      {"sound files", items({"/p/a.mp3", "/p/b.mp3"}), "%1$lu %2$s sound file",
       "%1$lu %2$s sound files", 2, "%1$lu %2$s", "2 MP3"},
      // A damaged translation reads no argument that is not there: unknown conversions, a third
      // argument and a lone "%" are copied as they stand.
      {"damaged translation", items({"/p/a.png", "/p/b.png"}), "%1$lu %2$s picture",
       "%1$lu %2$s pictures", 2, "%n %3$s %d %s%% %", "%n %3$s %d PNG% %"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked = {};
    reply = c.translation;
    EXPECT_EQ(FinderMenu::header(c.selection, recordingForm), c.header);
    EXPECT_EQ(asked.singular, c.singular);
    EXPECT_EQ(asked.plural, c.plural);
    EXPECT_EQ(asked.count, c.count);
  }
  // A single item is named, never counted.
  asked = {};
  EXPECT_EQ(FinderMenu::header(items({"/p/a.png"}), recordingForm), "a.png");
  EXPECT_EQ(asked.count, 0u);
  EXPECT_EQ(asked.singular, "");
}

// A selection of one kind gets that kind's list without its own format, so two ZIP files are left
// with nothing. Mixed kinds, or no items, get the ZIP archive alone, and it stays even when a name
// ends in .zip. The picture list's PDF entry is titled "PDF" for one file and "One PDF" for
// several, a difference that combined() depends on.
TEST(FinderMenu, TargetsOfSelections) {
  struct Case {
    const char* name;
    std::vector<std::string> selection;
    std::string titles;
  } cases[] = {
      {"one PNG: PNG removed, single PDF", items({"/p/a.png"}), "JPEG | WebP | JPEG for the web | PDF"},
      {"three .jpeg: aliased to jpg, JPEG removed", items({"/p/a.jpeg", "/p/b.jpeg", "/p/c.jpeg"}),
       "PNG | WebP | JPEG for the web | One PDF"},
      {".jpg and .jpeg are one format", items({"/p/a.jpg", "/p/b.jpeg"}),
       "PNG | WebP | JPEG for the web | One PDF"},
      {"PNG and JPEG: nothing removed", items({"/p/a.png", "/p/b.jpg"}),
       "JPEG | PNG | WebP | JPEG for the web | One PDF"},
      {"mpeg4 videos: MP4 removed, 720p kept", items({"/p/a.mpeg4", "/p/b.mpeg4"}),
       "MP4, 720p | GIF | Sound only | Subtitles"},
      {"two MP3s", items({"/p/a.mp3", "/p/b.mp3"}), "AAC | WAV | Transcript"},
      {"three PDFs", items({"/p/a.pdf", "/p/b.pdf", "/p/c.pdf"}), "Pictures | Text | Word"},
      {"one text file", items({"/p/a.txt"}), "PDF | Word"},
      {"two ZIP files: nothing left", items({"/p/a.zip", "/p/b.zip"}), ""},
      {"one folder, never filtered", items({"/p/pdf/"}), "ZIP archive | One PDF | Animation"},
      {"folder named like a zip", items({"/p/x.zip/", "/p/y.zip/"}), "ZIP archive | One PDF | Animation"},
      {"picture and video", items({"/p/a.png", "/p/b.mov"}), "ZIP archive"},
      {"folder and file", items({"/p/a/", "/p/b.png"}), "ZIP archive"},
      {"mixed kinds are never filtered", items({"/p/a.zip/", "/p/b.zip"}), "ZIP archive"},
      {"empty selection", {}, "ZIP archive"},
      {"plain paths work like URLs", {"/p/a.png", "/p/b.png"}, "JPEG | WebP | JPEG for the web | One PDF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(titles(FinderMenu::targets(c.selection)), c.titles);
  }
}

// The title and the count decide whether a target joins the selection, not the suffix: "One PDF"
// with 3 items gives "pdf", while "PDF" with 5 gives nothing although both carry the suffix pdf.
// With a single item there is nothing to join, so even the archive gives no value.
TEST(FinderMenu, CombinedAndTitles) {
  EXPECT_EQ(FinderMenu::combined({"One PDF", "pdf"}, 1), std::nullopt);
  EXPECT_EQ(FinderMenu::combined({"One PDF", "pdf"}, 3), "pdf");
  EXPECT_EQ(FinderMenu::combined({"ZIP archive", "zip"}, 2), "zip");
  EXPECT_EQ(FinderMenu::combined({"ZIP archive", "zip"}, 1), std::nullopt);
  EXPECT_EQ(FinderMenu::combined({"PDF", "pdf"}, 5), std::nullopt);
  EXPECT_EQ(FinderMenu::combined({"JPEG", "jpg"}, 5), std::nullopt);
  EXPECT_EQ(FinderMenu::itemTitle({"JPEG", "jpg"}), "jpg \u2014 JPEG");
  EXPECT_EQ(FinderMenu::itemTitle({"MP4, 720p", "mp4+720p"}), "mp4+720p \u2014 MP4, 720p");
  EXPECT_EQ(FinderMenu::title, "Convert with Corvalin");
}

// The flag of fileURL() marks a folder and adds the trailing slash. pathOfURL() decodes the
// escapes and drops that slash again, except for the root, which would otherwise become empty.
// Another scheme, or a host other than localhost, has no local path and gives no value.
TEST(FinderMenu, URLsAndPaths) {
  EXPECT_EQ(FinderMenu::fileURL("/a/My Photos", true), "file:///a/My%20Photos/");
  EXPECT_EQ(FinderMenu::fileURL("/a/b.png", false), "file:///a/b.png");
  EXPECT_EQ(FinderMenu::pathOfURL("file:///a/My%20Photos/"), "/a/My Photos");
  EXPECT_EQ(FinderMenu::pathOfURL("file://localhost/a/b"), "/a/b");
  EXPECT_EQ(FinderMenu::pathOfURL("file:///"), "/");
  EXPECT_EQ(FinderMenu::pathOfURL("/plain/path/"), "/plain/path");
  EXPECT_EQ(FinderMenu::pathOfURL("trash:///a.png"), std::nullopt);
  EXPECT_EQ(FinderMenu::pathOfURL("file://server/share/a"), std::nullopt);
}

// Case mapping in pieces (as text beyond ICU's 32-bit lengths is mapped) gives what mapping the
// whole text gives, checked against Python's own full case mapping with tiny pieces, so that
// cuts fall among final and medial sigmas, case-ignorable characters and ill-formed bytes.
TEST(CaseMapping, PiecesMapAsTheWholeText) {
  const std::vector<std::string> texts = {
      "ΟΔΟΣ ΟΔΟΣ. ΟΔΟΣ'Σ ΣΑ Σ ΑΣ.Α ΑΣ:Σ",   // final and medial sigmas around spaces and ignorables
      "ΑΣ''Α ΑΣ''' ΑΣ.Σ.Σ ΣΣΣ ΑΣΣ",         // sigmas before short runs of case-ignorables
      "straße ǅemal İstanbul ﬁsh ŉ",        // mappings that change the length
      "ab\xC3\xA9\xFF\xE2\x82Σ\xF0\x9F\x98\x80" "cd Σ",  // ill-formed bytes among the rest
  };
  // Texts travel as hex in both directions, so ill-formed bytes and spaces survive the line-based
  // files. Decoding with 'replace' means the expected results hold replacement characters where
  // the input was ill-formed, and the mapping under test must produce the same.
  const std::string script =
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    t = bytes.fromhex(line.strip()).decode('utf-8', 'replace')\n"
      "    print(t.lower().encode().hex(), t.upper().encode().hex())\n";
  const auto hex = CorvalinTest::hexOf;
  const std::string scriptPath = ::testing::TempDir() + "casemapping.py";
  const std::string inputPath = ::testing::TempDir() + "casemapping-in.txt";
  const std::string outputPath = ::testing::TempDir() + "casemapping-out.txt";
  std::ofstream(scriptPath) << script;
  {
    // The enclosing block closes the stream, so all lines are on disk before Python opens the
    // file.
    std::ofstream input(inputPath);
    for (const std::string& text : texts) input << hex(text) << "\n";
  }
  ASSERT_EQ(std::system(("/usr/bin/python3 " + scriptPath + " " + inputPath + " > " + outputPath)
                            .c_str()),
            0);
  std::ifstream output(outputPath);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string lower, upper;
    // Each output line holds two hex words, lower case first, and hex contains no blanks, so
    // reading by word keeps the lines in step with the texts.
    ASSERT_TRUE(output >> lower >> upper);
    // From 10 bytes on, every piece of these texts has a place where a cut changes nothing.
    for (const std::size_t piece : {10, 11, 12, 13, 16, 64, 1 << 24}) {
      // The largest piece, 16777216 bytes, is longer than each of these texts and maps it in one
      // go; the small ones force cuts within it.
      SCOPED_TRACE(piece);
      // The flag selects the direction: false maps to lower case, true to upper case.
      EXPECT_EQ(hex(detail::caseMapped(text, false, piece)), lower);
      EXPECT_EQ(hex(detail::caseMapped(text, true, piece)), upper);
    }
  }
}
