// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Palette/PaletteCatalogue.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "CorvalinApp/Engines/Engines.h"
#include "CorvalinApp/Engines/MediaEngine.h"
#include "CorvalinApp/Engines/OfficeEngine.h"
#include "CorvalinApp/Jobs/Outputs.h"
#include "CorvalinText/Translation.h"

namespace CorvalinApp::PaletteCatalogue {
namespace {

using CorvalinBase::FinderMenu::Target;
using Engines::Engine;

struct Explanation {
  std::string_view kind;         // selection kind, "*" for any
  std::string_view suffix;
  std::optional<Engine> engine;  // none: the converter itself
  std::string_view produces;
  std::string_view loses;
};

// What each target makes of each kind; the first row that matches explains it. The sound formats
// are explained once, below, for sound files and for a video's sound track alike.
constexpr Explanation explanations[] = {
    {"image", "jpg", std::nullopt, N_("a JPEG picture"),
     N_("JPEG has no transparency: transparent parts become white; JPEG is lossy")},
    {"image", "png", std::nullopt, N_("a PNG picture"),
     N_("nothing: PNG is lossless, the file may be larger")},
    {"image", "webp", std::nullopt, N_("a WebP picture"), N_("WebP at the usual quality is lossy")},
    {"image", "jpg+web", std::nullopt,
     N_("a JPEG for the web: at most 2048 px on its longest side, sRGB, progressive"),
     N_("size above 2048 px, every metadata field but the orientation, transparency (white)")},
    {"image", "pdf", std::nullopt, N_("a PDF with one page per picture"), N_("nothing")},
    {"video", "mp4", Engine::ffmpeg, N_("an MP4 video (H.264 + AAC), streams copied when they fit"),
     N_("nothing when the streams are copied, else a little quality; extra sound tracks and "
        "subtitles are left out")},
    {"video", "mp4+720p", Engine::ffmpeg, N_("an MP4 video at most 720 lines high, aspect kept"),
     N_("detail above 720 lines; extra sound tracks and subtitles")},
    {"video", "gif", Engine::ffmpeg,
     N_("a looping GIF animation, at most 15 frames a second and 480 px wide"),
     N_("the sound, colours beyond a 256-colour palette, frames above 15 a second, size above 480 "
        "px")},
    {"video", "srt", Engine::ffmpeg, N_("the first text subtitle track as SubRip text"),
     N_("subtitle styling and positions; picture subtitles cannot be read as text")},
    {"video", "webm", Engine::ffmpeg, N_("a WebM video (VP9 + Opus)"),
     N_("a little quality, as both streams are encoded again")},
    {"video", "mkv", Engine::ffmpeg, N_("a Matroska video with every stream copied"),
     N_("nothing")},
    {"audio", "txt", Engine::transcript,
     N_("a text transcript, one line per utterance, listening for US English"),
     N_("everything but the words; recognition makes mistakes, more so in other languages")},
    {"pdf", "png", std::nullopt, N_("one PNG picture per page at 150 dpi"),
     N_("the text as text, links, and detail finer than 150 dpi")},
    {"pdf", "txt", std::nullopt, N_("the text in reading order (UTF-8)"),
     N_("layout, pictures and fonts")},
    {"pdf", "docx", Engine::office, N_("a Word document rebuilt from the page contents"),
     N_("the flow of the text: pages become positioned text boxes")},
    {"document", "pdf", Engine::office, N_("a PDF of the document as it prints"), "editing"},
    {"document", "docx", Engine::office, N_("a Word document"),
     N_("features Word does not know; appearance may shift")},
    {"document", "txt", Engine::office, N_("the text only (UTF-8)"),
     N_("every format, picture and table layout")},
    {"document", "odt", Engine::office, N_("an OpenDocument text"),
     N_("features it does not know")},
    {"document", "rtf", Engine::office, N_("a Rich Text document"),
     N_("pictures and advanced layout")},
    {"document", "ods", Engine::office, N_("an OpenDocument spreadsheet"),
     N_("features it does not know")},
    {"document", "xlsx", Engine::office, N_("an Excel workbook"),
     N_("features Excel does not know")},
    {"document", "csv", Engine::office, N_("the first sheet as comma-separated values"),
     N_("every sheet but the first, formulas (their values remain), formats")},
    {"document", "pptx", Engine::office, N_("a PowerPoint presentation"),
     N_("features it does not know")},
    {"document", "odp", Engine::office, N_("an OpenDocument presentation"),
     N_("features it does not know")},
    {"folder", "zip", std::nullopt, N_("a ZIP archive of the folder"), N_("nothing")},
    {"folder", "pdf", std::nullopt, N_("one PDF with a page per picture of the folder"),
     N_("files that are not pictures")},
    {"folder", "gif", std::nullopt, N_("an animation of the folder's pictures, 0.5 s a frame"),
     N_("colours beyond a 256-colour palette; files that are not pictures")},
    {"*", "zip", std::nullopt, N_("a ZIP archive"), N_("nothing")},
};

// The sound formats FFmpeg writes: what the sound becomes, and what the format itself loses
// ("" when nothing).
struct SoundFormat {
  std::string_view suffix;
  std::string_view becomes;
  std::string_view loses;
};
constexpr SoundFormat soundFormats[] = {
    {"m4a", N_("AAC (copied when it already is AAC)"), N_("a little quality when encoded again")},
    {"mp3", N_("MP3 at about 190 kb/s (VBR)"), N_("MP3 is lossy")},
    {"wav", N_("WAV, PCM 16-bit"), N_("detail beyond 16 bits; most tags")},
    {"flac", "FLAC", ""},
    {"ogg", "Ogg Vorbis", N_("Vorbis is lossy")},
};

struct Explained {
  std::optional<Engine> engine;
  std::string produces;
  std::string loses;
};

// The texts of the tables are literals, so their views end in a null character; a person reads
// them in their language.
std::string translated(std::string_view literal) {
  return literal.empty() ? std::string() : std::string(_(literal.data()));
}

std::optional<Explained> explain(std::string_view kind, std::string_view suffix) {
  for (const auto& e : explanations) {
    if ((e.kind == kind || e.kind == "*") && e.suffix == suffix) {
      return Explained{e.engine, translated(e.produces), translated(e.loses)};
    }
  }
  if (kind != "audio" && kind != "video") return std::nullopt;
  for (const auto& f : soundFormats) {
    if (f.suffix != suffix) continue;
    const std::string becomes = translated(f.becomes);
    const std::string loses = translated(f.loses);
    using CorvalinText::format;
    if (kind == "audio") {
      // Translators: %s is a sound format, "MP3 at about 190 kb/s (VBR)".
      return Explained{Engine::ffmpeg, format(_("the sound as %s"), {becomes}),
                       loses.empty() ? std::string(_("nothing: the format is lossless")) : loses};
    }
    return Explained{Engine::ffmpeg, format(_("the first sound track as %s"), {becomes}),
                     loses.empty() ? std::string(_("the picture and the other sound tracks"))
                                   // Translators: %s is what the sound format loses.
                                   : format(_("the picture and the other sound tracks; %s"), {loses})};
  }
  return std::nullopt;
}

// The formats the engines make for a kind, beyond the menu's (the converters' own lists), and a
// ZIP archive of any file.
std::vector<Target> engineTargets(std::string_view kind) {
  std::vector<Target> list;
  const auto add = [&list](const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& [suffix, title] : pairs) list.push_back({title, suffix});
  };
  if (kind == "video") add(MediaEngine::videoTargets());
  if (kind == "audio") add(MediaEngine::soundTargets());
  if (kind == "document") add(OfficeEngine::documentTargets());
  if (kind == "pdf") add(OfficeEngine::pdfTargets());
  if (kind == "image" || kind == "video" || kind == "audio" || kind == "pdf" || kind == "document") {
    list.push_back({"ZIP archive", "zip"});
  }
  return list;
}

bool isDirectory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The last path component, a trailing "/" ignored; without its extension (a first dot is none),
// as the converters name outputs.
std::string lastComponent(const std::string& path) {
  std::string_view name = path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  return std::string(name);
}

std::string baseName(const std::string& path) {
  std::string name = lastComponent(path);
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

// Names outputs as they would be named now, one entry (one alternative) at a time.
class Namer {
 public:
  explicit Namer(const Settings& settings) : settings_(settings) {}

  // The names one target's outputs get: one per source, or one for a combined target.
  std::vector<std::string> names(std::span<const std::string> paths, std::string_view suffix,
                                 const std::optional<std::string>& merged) {
    std::set<std::string> claimed;  // the names this target's earlier outputs take
    std::vector<std::string> shown;
    if (merged) {
      const std::vector<std::string> sources(paths.begin(), paths.end());
      shown.push_back(place(sources, combinedName(paths, *merged), claimed));
      return shown;
    }
    for (const auto& path : paths) {
      shown.push_back(place({path}, outputName(path, madeTarget(path, suffix)), claimed));
    }
    return shown;
  }

 private:
  // Where the staged name lands under the settings, in the words the window shows.
  std::string place(const std::vector<std::string>& sources, const std::string& staged,
                    std::set<std::string>& claimed) const {
    const std::string beside = Outputs::destinationFor(sources);
    std::string destination = beside;
    try {
      destination = Outputs::plannedDestinationFor(sources, settings_);
    } catch (const std::exception&) {
      // A setting that is no usable folder: the conversion says so; the names stay beside.
    }
    const Outputs::Decision decision =
        Outputs::plan({staged}, destination, Outputs::placementFor(settings_, sources), claimed)
            .front();
    const std::string prefix = beside == "/" ? "/" : beside + "/";
    const std::string where = decision.path.starts_with(prefix)
                                  ? decision.path.substr(prefix.size())
                                  : decision.path;
    using CorvalinText::format;
    switch (decision.kind) {
      case Outputs::Decision::Kind::free: return where;
      case Outputs::Decision::Kind::replace:
        // Translators: %s is an output's name; an earlier file of that name is replaced.
        return format(_("%s (the earlier file of that name goes to the Trash)"), {where});
      case Outputs::Decision::Kind::skip:
        // Translators: %s is a name that is taken; the preferences say to leave it alone.
        return format(_("nothing: %s is there already and is left as it is"), {where});
    }
    return where;
  }

  // What the conversion really makes: a video is probed where the target depends on it.
  std::string madeTarget(const std::string& path, std::string_view suffix) {
    if (suffix != "mp4+720p") return std::string(suffix);
    const auto known = probed_.find(path);
    if (known != probed_.end()) return known->second;
    std::string made(suffix);
    if (!engine_) engine_ = MediaEngine::find();
    if (*engine_) {
      try {
        made = MediaEngine::madeTarget((*engine_)->probe(path), suffix);
      } catch (const MediaError&) {
        // Unreadable: the conversion will say so; the name stays the target's.
      }
    }
    probed_.emplace(path, made);
    return made;
  }

  const Settings& settings_;
  std::optional<std::optional<MediaEngine>> engine_;
  std::map<std::string, std::string> probed_;
};

std::string pluralNoun(std::string_view kind) {
  if (kind == "video") return "Videos";
  if (kind == "audio") return "Sound files";
  if (kind == "pdf") return "PDFs";
  if (kind == "document") return "Documents";
  return "Files";
}

}  // namespace

std::string selectionKind(std::span<const std::string> paths) {
  std::set<std::string> kinds;
  for (const auto& path : paths) {
    kinds.insert(isDirectory(path) ? std::string("folder")
                                   : std::string(CorvalinBase::FinderMenu::kind(path)));
    if (kinds.size() > 1) return "mixed";
  }
  return kinds.empty() ? "mixed" : *kinds.begin();
}

std::string outputName(const std::string& path, std::string_view suffix) {
  const auto plus = suffix.find('+');
  const std::string extension(suffix.substr(0, plus));
  // A folder's name has no extension to drop, and an archive keeps the whole name of its item.
  std::string name = isDirectory(path) || suffix == "zip" ? lastComponent(path) : baseName(path);
  if (plus != std::string_view::npos) name += " (" + std::string(suffix.substr(plus + 1)) + ")";
  return name + "." + extension;
}

std::string combinedName(std::span<const std::string> paths, std::string_view suffix) {
  if (suffix == "zip" || paths.empty()) return "Archive." + std::string(suffix);
  const std::string& first = paths.front();
  return (isDirectory(first) ? lastComponent(first) : baseName(first)) + "." + std::string(suffix);
}

namespace {

std::vector<Entry> entries(std::span<const std::string> paths, std::span<const Target> extra,
                           Namer& namer) {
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
  for (const auto& t : engineTargets(kind)) add(t);
  const Engines::Found found = Engines::detect();
  const auto combined = [&](const Target& t) {
    return CorvalinBase::FinderMenu::combined(t, static_cast<std::int64_t>(paths.size()));
  };
  std::vector<Entry> list;
  for (const auto& target : targets) {
    Entry entry;
    entry.suffix = target.suffix;
    entry.title = _(target.title.c_str());
    const auto why = explain(kind, target.suffix);
    // A pointer rather than a copied optional: GCC 12 at -O3 takes the copy for uninitialised.
    const Engine* engine = why && why->engine ? &*why->engine : nullptr;
    entry.engine = engine ? std::string(Engines::displayName(*engine)) : std::string("Corvalin");
    // Translators: what a format the converter has no description of makes, "a WebM file".
    entry.produces = why ? why->produces : CorvalinText::format(_("a %s file"), {entry.title});
    entry.loses = why ? why->loses : std::string();
    if (engine && !found.has(*engine)) {
      entry.available = false;
      entry.unavailableReason = Engines::missingReason(*engine, pluralNoun(kind));
    }
    const auto merged = combined(target);
    if (merged) {
      entry.produces = *merged == "zip" ? _("one ZIP archive of the whole selection")
                                        : _("one PDF of the whole selection");
    }
    entry.outputNames = namer.names(paths, target.suffix, merged);
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

std::vector<Entry> entries(std::span<const std::string> paths, std::span<const Target> extra,
                           const Settings& settings) {
  Namer namer(settings);
  return entries(paths, extra, namer);
}

std::string presetSettingsText(const Preset& preset) {
  std::vector<std::string> parts;
  if (preset.videoQuality) parts.push_back("video quality " + std::string(nick(*preset.videoQuality)));
  if (preset.audioBitrate) parts.push_back("sound at " + std::to_string(*preset.audioBitrate) + " kbit/s");
  if (preset.jpegQuality) parts.push_back("JPEG quality " + std::to_string(*preset.jpegQuality));
  if (preset.webpQuality) parts.push_back("WebP quality " + std::to_string(*preset.webpQuality));
  if (preset.webMaxSize) {
    parts.push_back("at most " + std::to_string(*preset.webMaxSize) + " px on the longest side");
  }
  if (preset.metadata) {
    switch (*preset.metadata) {
      case Metadata::keep: parts.push_back("metadata kept"); break;
      case Metadata::stripLocation: parts.push_back("the location removed"); break;
      case Metadata::stripAll: parts.push_back("every metadata field removed"); break;
    }
  }
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

std::vector<Entry> entries(std::span<const std::string> paths, std::span<const Target> extra,
                           std::span<const Preset> presets, const Settings& settings) {
  Namer namer(settings);  // one for both lists: each video is probed once
  std::vector<Entry> list = entries(paths, extra, namer);
  const std::string kind = selectionKind(paths);
  std::vector<Entry> first;
  for (const auto& preset : presets) {
    const auto target = std::find_if(list.begin(), list.end(),
                                     [&](const Entry& e) { return e.suffix == preset.target; });
    if (target == list.end()) continue;
    Entry entry = *target;
    entry.suffix = presetSuffix(preset.id);
    entry.title = preset.name;
    entry.preset = true;
    // Each item on its own, as a preset converts.
    const auto why = explain(kind, preset.target);
    entry.produces = why ? why->produces : "a " + target->title + " file";
    entry.outputNames = namer.names(paths, preset.target, std::nullopt);
    if (const std::string own = presetSettingsText(preset); !own.empty()) {
      entry.produces += "; " + own;
    }
    first.push_back(std::move(entry));
  }
  first.insert(first.end(), std::make_move_iterator(list.begin()),
               std::make_move_iterator(list.end()));
  return first;
}

nlohmann::json windowInput(std::span<const std::string> paths, bool explain,
                           const std::vector<Entry>& list) {
  std::vector<std::string> items;
  for (const auto& p : paths) items.push_back(isDirectory(p) ? p + "/" : p);
  nlohmann::json input = {{"mode", explain ? "explain" : "other"},
                          {"header", CorvalinBase::FinderMenu::header(items, CorvalinText::plural)},
                          {"entries", nlohmann::json::array()}};
  for (const auto& e : list) {
    input["entries"].push_back({{"suffix", e.suffix},
                                {"title", e.title},
                                {"engine", e.engine},
                                {"available", e.available},
                                {"unavailableReason", e.unavailableReason},
                                {"produces", e.produces},
                                {"outputNames", e.outputNames},
                                {"loses", e.loses},
                                {"preset", e.preset}});
  }
  return input;
}

}  // namespace CorvalinApp::PaletteCatalogue
