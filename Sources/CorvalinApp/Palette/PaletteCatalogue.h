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
#include "CorvalinApp/Jobs/Settings.h"
#include "CorvalinBase/FinderMenu.h"

namespace CorvalinApp::PaletteCatalogue {

struct Entry {
  std::string suffix;  // the format token a pick sends, e.g. "webm"
  std::string title;   // e.g. "WebM"
  std::string engine;  // "FFmpeg", "LibreOffice", "PocketSphinx", "libvips", "Corvalin"…
  bool available = true;
  std::string unavailableReason;  // why it cannot be picked (a missing engine and its package)
  std::string produces;           // "an MP4 video (H.264 + AAC) beside each video"
  std::vector<std::string> outputNames;  // the names the outputs would get now, e.g. "clip 2.mp4"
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
//
// The output names are the ones the outputs would get if converted now: each staged name as its
// converter makes it (outputName), placed by the rule the conversion itself places outputs with
// (Outputs::plan) under the settings' output location and collision policy, given what is in the
// destination now and the names the selection's earlier outputs take. So no output is ever shown
// with its source's name: "pic.png" to PNG is "pic 2.png". A name in a subfolder or a chosen
// folder is shown with that folder ("Converted/pic.pdf", "/home/a/Out/pic.pdf"); one that would
// replace an earlier file, or be skipped as taken, says so. A video made "mp4+720p" is probed
// (MediaEngine::madeTarget) and shown without "(720p)" when it is kept at its smaller height.
[[nodiscard]] std::vector<Entry> entries(std::span<const std::string> paths,
                                         std::span<const CorvalinBase::FinderMenu::Target> extra,
                                         const Settings& settings = {});

// The same, with the presets that suit the selection first, in the presets' order: each preset
// whose target is among the selection's targets, titled with its name, its suffix
// presetSuffix(id), described as its target is plus its own settings ("…; video quality small,
// sound at 96 kbit/s"). A preset converts each item on its own, so its output names are one per
// item even where the menu's target would combine them.
[[nodiscard]] std::vector<Entry> entries(std::span<const std::string> paths,
                                         std::span<const CorvalinBase::FinderMenu::Target> extra,
                                         std::span<const Preset> presets,
                                         const Settings& settings = {});

// What a preset changes from the preferences, in words: "video quality small, JPEG quality 70";
// "" when it changes nothing.
[[nodiscard]] std::string presetSettingsText(const Preset& preset);

// The name a converter gives the output of that suffix from one source, before it is placed
// (Outputs::decide then finds it a free name): "clip.mp4", "clip (720p).mp4", "photo (web).jpg";
// a folder's keeps its whole name ("Trip 2024.1.gif"), and so does a ZIP archive of one item
// ("notes.txt.zip").
[[nodiscard]] std::string outputName(const std::string& path, std::string_view suffix);

// The same for the one output of a combined target ("pdf" or "zip") from these sources:
// "Archive.zip", or the first source's name as a PDF ("a.pdf", "Trip.pdf" for a folder).
[[nodiscard]] std::string combinedName(std::span<const std::string> paths, std::string_view suffix);

// The JSON the window reads on its stdin: {"mode": "other"|"explain", "header": …,
// "entries": [{suffix, title, engine, available, unavailableReason, produces, outputNames,
// loses, preset}…]}.
[[nodiscard]] nlohmann::json windowInput(std::span<const std::string> paths, bool explain,
                                         const std::vector<Entry>& entries);

}  // namespace CorvalinApp::PaletteCatalogue
