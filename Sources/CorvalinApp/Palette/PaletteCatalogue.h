// SPDX-License-Identifier: GPL-3.0-or-later
// PaletteCatalogue: what the "Other Format…" and "Explain First…" window offers for a selection,
// and, for each target, what it would produce, with which engine, under which names, and what
// would be lost. The converter computes the entries; the window (corvalin-palette) only shows them
// and answers the suffix the person picked.
//
// Thread safety: pure functions of their arguments and of the engines installed.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CorvalinApp/Jobs/Presets.h"
#include "CorvalinBase/FinderMenu.h"

namespace CorvalinApp::PaletteCatalogue {

struct Entry {
  std::string suffix;  // the format token a pick sends, e.g. "webm"
  std::string title;   // e.g. "WebM"
  std::string engine;  // "FFmpeg", "LibreOffice", "PocketSphinx", "libvips", "Corvalin"…
  bool available = true;
  std::string unavailableReason;  // why it cannot be picked (a missing engine and its package)
  std::string produces;           // "an MP4 video (H.264 + AAC) beside each video"
  std::vector<std::string> outputNames;  // the expected names, e.g. "clip.mp4"
  std::string loses;              // what would be lost, "" when nothing
  bool preset = false;            // a saved preset: suffix "preset:ID", title its name
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The selection's kind in the menu model's words: "image", "video", "audio", "pdf", "document",
// "folder", "other", or "mixed".
[[nodiscard]] std::string selectionKind(std::span<const std::string> paths);

// Every target the converter can make for the selection: the menu's own first, then the extra
// formats of the engines ("Other Format…" lists them all), each explained. Targets whose engine is
// missing are listed unavailable, with the package to install.
[[nodiscard]] std::vector<Entry> entries(std::span<const std::string> paths,
                                         std::span<const CorvalinBase::FinderMenu::Target> extra);

// The same, with the presets that suit the selection first, in the presets' order: each preset
// whose target is among the selection's targets, titled with its name, its suffix
// presetSuffix(id), described as its target is plus its own settings ("…; video quality small,
// sound at 96 kbit/s"). A preset converts each item on its own, so its output names are one per
// item even where the menu's target would combine them.
[[nodiscard]] std::vector<Entry> entries(std::span<const std::string> paths,
                                         std::span<const CorvalinBase::FinderMenu::Target> extra,
                                         std::span<const Preset> presets);

// What a preset changes from the preferences, in words: "video quality small, JPEG quality 70";
// "" when it changes nothing.
[[nodiscard]] std::string presetSettingsText(const Preset& preset);

// The name an output of that suffix gets beside the source: "clip.mp4", "clip (720p).mp4",
// "photo (web).jpg" (before a free name is chosen).
[[nodiscard]] std::string outputName(const std::string& path, std::string_view suffix);

// The JSON the window reads on its stdin: {"mode": "other"|"explain", "header": …,
// "entries": [{suffix, title, engine, available, unavailableReason, produces, outputNames,
// loses, preset}…]}.
[[nodiscard]] nlohmann::json windowInput(std::span<const std::string> paths, bool explain,
                                         const std::vector<Entry>& entries);

}  // namespace CorvalinApp::PaletteCatalogue
