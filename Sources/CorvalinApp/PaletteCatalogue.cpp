/*
 * Works out which formats a selection can become and packs them as the JSON the palette window
 * reads on stdin. The selection is first reduced to one kind, which picks rows from two constant
 * tables: one adds formats to the menu's own, the other explains what a format makes, by which
 * engine and at what cost. entries() joins these with the engines found on the machine and the
 * expected output names, and windowInput() turns that list into JSON. No state is kept between
 * calls, but the disk is consulted to tell folders from files.
 */
#include "CorvalinApp/PaletteCatalogue.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "CorvalinApp/Engines.h"
#include "CorvalinApp/MediaEngine.h"

namespace CorvalinApp::PaletteCatalogue {
namespace {

using CorvalinBase::FinderMenu::Target;

// The views point at string literals, so rows cost no allocation and stay valid for the whole run.
// The engine field is a key, not a shown name: engineName() translates it, and entries() compares
// it to decide which program must be present. A key neither knows counts as the converter itself,
// which needs nothing installed.
struct Explanation {
  std::string_view kind;    // selection kind, "*" for any
  std::string_view suffix;
  std::string_view engine;  // "ffmpeg", "office", "transcript", "converter"
  std::string_view produces;
  std::string_view loses;
};

// What each target makes of each kind; the first row that matches explains it.
constexpr Explanation explanations[] = {
    {"image", "jpg", "converter", "a JPEG picture",
     "JPEG has no transparency: transparent parts become white; JPEG is lossy"},
    {"image", "png", "converter", "a PNG picture", "nothing: PNG is lossless, the file may be larger"},
    {"image", "webp", "converter", "a WebP picture", "WebP at the usual quality is lossy"},
    {"image", "jpg+web", "converter",
     "a JPEG for the web: at most 2048 px on its longest side, sRGB, progressive",
     "size above 2048 px, every metadata field but the orientation, transparency (white)"},
    {"image", "pdf", "converter", "a PDF with one page per picture", "nothing"},
    {"video", "mp4", "ffmpeg", "an MP4 video (H.264 + AAC), streams copied when they fit",
     "nothing when the streams are copied, else a little quality; extra sound tracks and "
     "subtitles are left out"},
    {"video", "mp4+720p", "ffmpeg", "an MP4 video at most 720 lines high, aspect kept",
     "detail above 720 lines; extra sound tracks and subtitles"},
    {"video", "gif", "ffmpeg", "a looping GIF animation, at most 15 frames a second and 480 px wide",
     "the sound, colours beyond a 256-colour palette, frames above 15 a second, size above 480 px"},
    {"video", "m4a", "ffmpeg", "the first sound track as AAC (copied when it already is)",
     "the picture, the other sound tracks"},
    {"video", "srt", "ffmpeg", "the first text subtitle track as SubRip text",
     "subtitle styling and positions; picture subtitles cannot be read as text"},
    {"video", "webm", "ffmpeg", "a WebM video (VP9 + Opus)",
     "a little quality, as both streams are encoded again"},
    {"video", "mkv", "ffmpeg", "a Matroska video with every stream copied", "nothing"},
    {"video", "mp3", "ffmpeg", "the first sound track as MP3", "the picture; MP3 is lossy"},
    {"video", "wav", "ffmpeg", "the first sound track as WAV (PCM 16-bit)", "the picture"},
    {"video", "flac", "ffmpeg", "the first sound track as FLAC", "the picture"},
    {"audio", "m4a", "ffmpeg", "an AAC sound file (copied when it already is AAC)",
     "a little quality when encoded again"},
    {"audio", "mp3", "ffmpeg", "an MP3 at about 190 kb/s (VBR)", "MP3 is lossy"},
    {"audio", "wav", "ffmpeg", "a WAV file, PCM 16-bit", "detail beyond 16 bits; most tags"},
    {"audio", "flac", "ffmpeg", "a FLAC file", "nothing: FLAC is lossless"},
    {"audio", "ogg", "ffmpeg", "an Ogg Vorbis file", "Vorbis is lossy"},
    {"audio", "txt", "transcript",
     "a text transcript, one line per utterance, listening for US English",
     "everything but the words; recognition makes mistakes, more so in other languages"},
    {"pdf", "png", "converter", "one PNG picture per page at 150 dpi",
     "the text as text, links, and detail finer than 150 dpi"},
    {"pdf", "txt", "converter", "the text in reading order (UTF-8)",
     "layout, pictures and fonts"},
    {"pdf", "docx", "office", "a Word document rebuilt from the page contents",
     "the flow of the text: pages become positioned text boxes"},
    {"document", "pdf", "office", "a PDF of the document as it prints", "editing"},
    {"document", "docx", "office", "a Word document",
     "features Word does not know; appearance may shift"},
    {"document", "txt", "office", "the text only (UTF-8)",
     "every format, picture and table layout"},
    {"document", "odt", "office", "an OpenDocument text", "features it does not know"},
    {"document", "rtf", "office", "a Rich Text document", "pictures and advanced layout"},
    {"document", "ods", "office", "an OpenDocument spreadsheet", "features it does not know"},
    {"document", "xlsx", "office", "an Excel workbook", "features Excel does not know"},
    {"document", "csv", "office", "the first sheet as comma-separated values",
     "every sheet but the first, formulas (their values remain), formats"},
    {"document", "pptx", "office", "a PowerPoint presentation", "features it does not know"},
    {"document", "odp", "office", "an OpenDocument presentation", "features it does not know"},
    {"folder", "zip", "converter", "a ZIP archive of the folder", "nothing"},
    {"folder", "pdf", "converter", "one PDF with a page per picture of the folder",
     "files that are not pictures"},
    {"folder", "gif", "converter", "an animation of the folder's pictures, 0.5 s a frame",
     "colours beyond a 256-colour palette; files that are not pictures"},
    {"*", "zip", "converter", "a ZIP archive", "nothing"},
};

// Extra formats the engines make per kind, beyond the menu's.
struct Extra {
  // Compared for equality with the selection's kind; unlike in the explanations, "*" is no
  // wildcard here, which is why the ZIP row is repeated for each kind.
  std::string_view kind;
  std::string_view suffix;
  std::string_view title;
};
// A row whose suffix the list already holds is dropped by entries(), so overlap with the menu's
// formats does no harm. A "mixed" selection matches no row here.
constexpr Extra extras[] = {
    {"video", "webm", "WebM"},       {"video", "mkv", "Matroska"},
    {"video", "mp3", "MP3 sound"},   {"video", "wav", "WAV sound"},
    {"video", "flac", "FLAC sound"}, {"audio", "flac", "FLAC"},
    {"audio", "ogg", "Ogg Vorbis"},  {"document", "odt", "OpenDocument text"},
    {"document", "rtf", "Rich Text"}, {"document", "ods", "OpenDocument spreadsheet"},
    {"document", "xlsx", "Excel workbook"}, {"document", "csv", "CSV"},
    {"document", "pptx", "PowerPoint"}, {"document", "odp", "OpenDocument presentation"},
    {"image", "zip", "ZIP archive"}, {"video", "zip", "ZIP archive"},
    {"audio", "zip", "ZIP archive"}, {"pdf", "zip", "ZIP archive"},
    {"document", "zip", "ZIP archive"},
};

// stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
// examined counts as a file.
bool isDirectory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The last path component without its final extension: "/a/trip.tar.gz" gives "trip.tar".
std::string baseName(const std::string& path) {
  // A view into the caller's string, narrowed step by step; only the return copies it. Trailing
  // slashes must go first, or "/a/trip/" would yield an empty name after the last slash.
  std::string_view name = path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  // A dot in first place starts a hidden name rather than an extension, so ".notes" stays whole.
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

// Table order decides: a row for the exact kind has to stand before a "*" row with the same
// suffix. A folder's "zip" thus finds "a ZIP archive of the folder", while an image's falls
// through to the last row. The pointer refers to the constant table and is null when no row fits.
const Explanation* explain(std::string_view kind, std::string_view suffix) {
  for (const auto& e : explanations) {
    if ((e.kind == kind || e.kind == "*") && e.suffix == suffix) return &e;
  }
  return nullptr;
}

std::string engineName(std::string_view engine) {
  if (engine == "ffmpeg") return std::string(Engines::displayName(Engines::Engine::ffmpeg));
  if (engine == "office") return std::string(Engines::displayName(Engines::Engine::office));
  if (engine == "transcript") {
    return std::string(Engines::displayName(Engines::Engine::transcript));
  }
  return "Corvalin";
}

// Used only in the sentence about a missing engine. The rows that need one are all for the four
// kinds named here, so "Files" is just the fallback.
std::string pluralNoun(std::string_view kind) {
  if (kind == "video") return "Videos";
  if (kind == "audio") return "Sound files";
  if (kind == "pdf") return "PDFs";
  if (kind == "document") return "Documents";
  return "Files";
}

}  // namespace

// One kind for the whole selection, in the words the tables use. Two videos give "video"; a video
// and a folder give "mixed", as does an empty selection.
std::string selectionKind(std::span<const std::string> paths) {
  std::set<std::string> kinds;
  for (const auto& path : paths) {
    kinds.insert(isDirectory(path) ? std::string("folder")
                                   : std::string(CorvalinBase::FinderMenu::kind(path)));
    // A second kind settles the answer, so the remaining paths are not examined on disk.
    if (kinds.size() > 1) return "mixed";
  }
  return kinds.empty() ? "mixed" : *kinds.begin();
}

// What follows the "+" is a variant, shown in brackets, and what precedes it is the real
// extension: "/a/clip.mov" with "mp4+720p" gives "clip (720p).mp4". Without a "+", substr takes
// the whole suffix as the extension.
std::string outputName(const std::string& path, std::string_view suffix) {
  const auto plus = suffix.find('+');
  const std::string extension(suffix.substr(0, plus));
  std::string name = baseName(path);
  if (plus != std::string_view::npos) name += " (" + std::string(suffix.substr(plus + 1)) + ")";
  return name + "." + extension;
}

// Order matters: the menu's targets come first, then the caller's extras, then the table's. As a
// suffix is added only once, the earliest title wins.
std::vector<Entry> entries(std::span<const std::string> paths, std::span<const Target> extra) {
  const std::string kind = selectionKind(paths);
  // The menu's list: folders need their trailing slash to be read as folders.
  std::vector<std::string> items;
  for (const auto& p : paths) items.push_back(isDirectory(p) ? p + "/" : p);
  std::vector<Target> targets = CorvalinBase::FinderMenu::targets(items);
  auto add = [&targets](const Target& t) {
    if (std::none_of(targets.begin(), targets.end(),
                     [&](const Target& have) { return have.suffix == t.suffix; })) {
      targets.push_back(t);
    }
  };
  for (const auto& t : extra) add(t);
  for (const auto& e : extras) {
    // Target takes the title first, the reverse of the order in an Extra row.
    if (e.kind == kind) add({std::string(e.title), std::string(e.suffix)});
  }
  // Detected once, before the loop, and reused for every target.
  const Engines::Found found = Engines::detect();
  const auto combined = [&](const Target& t) {
    return CorvalinBase::FinderMenu::combined(t, static_cast<std::int64_t>(paths.size()));
  };
  std::vector<Entry> list;
  for (const auto& target : targets) {
    Entry entry;
    entry.suffix = target.suffix;
    entry.title = target.title;
    // Null for a target the table does not describe, such as a PDF from a mixed selection; the
    // fields below then fall back to the converter, "a PDF file" and an empty loss, which the
    // window words as "nothing".
    const Explanation* why = explain(kind, target.suffix);
    entry.engine = engineName(why != nullptr ? why->engine : "converter");
    entry.produces = why != nullptr ? std::string(why->produces) : "a " + target.title + " file";
    entry.loses = why != nullptr ? std::string(why->loses) : std::string();
    if (why != nullptr) {
      const std::string_view engine = why->engine;
      // Stays empty for "converter", so those rows keep the entry's default availability.
      std::optional<Engines::Engine> needed;
      if (engine == "ffmpeg") needed = Engines::Engine::ffmpeg;
      if (engine == "office") needed = Engines::Engine::office;
      if (engine == "transcript") needed = Engines::Engine::transcript;
      if (needed && !found.has(*needed)) {
        // The entry remains in the list: the window greys its row and shows this reason in place
        // of the description.
        entry.available = false;
        entry.unavailableReason = Engines::missingReason(*needed, pluralNoun(kind));
      }
    }
    // A value here means the whole selection becomes a single file, so one name is listed instead
    // of one per path. A ZIP gets a fixed name; otherwise the first path lends its name, or
    // "Archive" when there are no paths.
    if (const auto merged = combined(target)) {
      const std::string first = paths.empty() ? std::string("Archive") : paths.front();
      entry.outputNames.push_back(*merged == "zip" ? std::string("Archive.zip")
                                                   : outputName(first, *merged));
      // Replaces the table's wording, which does not speak of the whole selection; the engine and
      // the losses set above are kept.
      entry.produces = "one " + std::string(*merged == "zip" ? "ZIP archive" : "PDF") +
                       " of the whole selection";
    } else {
      for (const auto& path : paths) entry.outputNames.push_back(outputName(path, target.suffix));
    }
    list.push_back(std::move(entry));
  }
  return list;
}

// The header is built from the paths and the rows from the list, with no check that they belong
// together, so pass the same selection that entries() was given. Key names and the "explain" mode
// value must match what the window reads, since it substitutes defaults for absent keys. Row order
// is kept.
nlohmann::json windowInput(std::span<const std::string> paths, bool explain,
                           const std::vector<Entry>& list) {
  std::vector<std::string> items;
  for (const auto& p : paths) items.push_back(isDirectory(p) ? p + "/" : p);
  nlohmann::json input = {{"mode", explain ? "explain" : "other"},
                          {"header", CorvalinBase::FinderMenu::header(items)},
                          {"entries", nlohmann::json::array()}};
  for (const auto& e : list) {
    input["entries"].push_back({{"suffix", e.suffix},
                                {"title", e.title},
                                {"engine", e.engine},
                                {"available", e.available},
                                {"unavailableReason", e.unavailableReason},
                                {"produces", e.produces},
                                {"outputNames", e.outputNames},
                                {"loses", e.loses}});
  }
  return input;
}

}  // namespace CorvalinApp::PaletteCatalogue
