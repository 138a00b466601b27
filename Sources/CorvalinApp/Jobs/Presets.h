// SPDX-License-Identifier: GPL-3.0-or-later
// Presets: named targets with settings of their own ("Phone video": mp4 at 720p, small), kept as
// relocatable GSettings the way terminal profiles are. The main schema's key "preset-ids" lists
// the presets in order; each preset's keys (schema app.corvalin.Corvalin.Preset) live at
// /app/corvalin/Corvalin/presets/ID/. So `gsettings list-recursively
// app.corvalin.Corvalin.Preset:/app/corvalin/Corvalin/presets/phone-video/` shows one.
//
// A preset holds structured settings only: a format token the converters know and overrides of
// the quality and metadata preferences, each either set or following the preference. Never a
// command line, never a path.
//
// A preset travels between machines as a small JSON file (PresetFile): what it reads is outside
// bytes, checked like any other input; anything unknown or out of range is refused with the
// reason, and nothing partial is kept.
//
// Requests name a preset by the format token "preset:ID" (presetSuffix()); the job engine looks
// the preset up when it accepts the request, so the preset as it is then applies to the whole job.
//
// Thread safety: Preset and PresetFile are values and pure functions. A PresetStore reads and
// writes the settings database; use one from one thread at a time (a store per thread is fine,
// GSettings keeps them consistent).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "CorvalinApp/Jobs/Settings.h"

namespace CorvalinApp {

class PresetError final : public std::runtime_error {
 public:
  enum class Kind { noSchema, notFound, invalid, nameTaken };
  // The settings schema is not installed: presets cannot be kept.
  static PresetError noSchema() { return {Kind::noSchema, ""}; }
  // No preset has this id or name.
  static PresetError notFound(std::string what) { return {Kind::notFound, std::move(what)}; }
  // A preset, or a file meant to hold one, that cannot be taken; the detail says why.
  static PresetError invalid(std::string detail) { return {Kind::invalid, std::move(detail)}; }
  // Another preset already has this name.
  static PresetError nameTaken(std::string name) { return {Kind::nameTaken, std::move(name)}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& detail() const noexcept { return payload_; }
  friend bool operator==(const PresetError& a, const PresetError& b) noexcept {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  PresetError(Kind kind, std::string payload)
      : std::runtime_error(describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}
  static std::string describe(Kind kind, const std::string& payload);
  Kind kind_;
  std::string payload_;
};

struct Preset {
  std::string id;      // the path element under /app/corvalin/Corvalin/presets/; set by the store
  std::string name;    // shown to people: "Phone video"
  std::string target;  // a format token: "mp4+720p", "pdf", "jpg+web"…
  // Overrides of the preferences; nothing follows the preference.
  std::optional<Metadata> metadata;
  std::optional<VideoQuality> videoQuality;
  std::optional<int> jpegQuality;
  std::optional<int> webpQuality;
  std::optional<int> webMaxSize;
  std::optional<int> audioBitrate;

  // The preferences' conversion options with this preset's overrides applied.
  [[nodiscard]] ConversionOptions applied(ConversionOptions base) const;

  // Throws PresetError::invalid naming the first field that is wrong: an empty or over-long name
  // (at most 100 characters, no control characters, valid UTF-8), a target that is not a format
  // token the converter knows (knownPresetTargets()), an override outside its range.
  void check() const;

  friend bool operator==(const Preset&, const Preset&) = default;
};

// The format tokens a preset may name: every target of the menu and of the converters' extra
// formats that makes files from files ("mp4", "mp4+720p", "pdf", "jpg+web", "webp"…).
[[nodiscard]] const std::vector<std::string>& knownPresetTargets();

// The format token a request uses to perform a preset: "preset:" + id.
[[nodiscard]] std::string presetSuffix(std::string_view id);
// The id in such a token, or nothing for any other token.
[[nodiscard]] std::optional<std::string> presetIdFromSuffix(std::string_view suffix);

class PresetStore {
 public:
  // Throws PresetError::noSchema when the schemas are not installed.
  PresetStore();
  ~PresetStore();
  PresetStore(const PresetStore&) = delete;
  PresetStore& operator=(const PresetStore&) = delete;

  // Every preset, in the order of "preset-ids". An id listed whose keys are unreadable or invalid
  // (a name emptied by hand) is left out.
  [[nodiscard]] std::vector<Preset> list() const;

  // The preset with this id, else the one with exactly this name; nothing when none.
  [[nodiscard]] std::optional<Preset> find(std::string_view idOrName) const;

  // Stores a new preset (preset.id is ignored) under an id made from its name ("Phone video" →
  // "phone-video", "phone-video-2" when taken) and returns it with that id. Throws
  // PresetError::invalid (check()) or PresetError::nameTaken.
  Preset create(Preset preset);

  // Writes every field of the preset with this id. Throws PresetError::notFound, invalid or
  // nameTaken (another preset has the new name).
  void update(const Preset& preset);

  // Gives the preset another name; its id stays. Throws as update().
  void rename(std::string_view id, std::string_view name);

  // Resets the preset's keys and takes it out of "preset-ids". Throws PresetError::notFound.
  void remove(std::string_view id);

 private:
  struct Handles;
  Handles* handles_;
};

namespace PresetFile {

// The JSON text of a preset for another machine: {"corvalin-preset": 1, "name": …, "target": …}
// and each override that is set, with the schema's key names and nicks. No id: the importing
// store gives one.
[[nodiscard]] std::string write(const Preset& preset);

// Reads a file written by write(). Refuses, with PresetError::invalid and the reason, anything
// over 64 KiB, text that is not a JSON object, a missing or different "corvalin-preset" version,
// a key it does not know, a value of the wrong type or out of range, and a preset that fails
// check().
[[nodiscard]] Preset read(std::string_view bytes);

}  // namespace PresetFile

}  // namespace CorvalinApp
