// SPDX-License-Identifier: GPL-3.0-or-later
// Settings: the converter's preferences as one value, read from GSettings (schema
// app.corvalin.Corvalin, data/app.corvalin.Corvalin.gschema.xml), and the part of them a
// conversion child needs (ConversionOptions, carried in each TaskSpec).
//
// The job engine takes a snapshot when it accepts a request, so a preference changed while jobs
// run applies to the next job, and every task of one job sees the same values. read() never
// fails: where the schema is not installed (a build run from its folder without
// GSETTINGS_SCHEMA_DIR), it logs one line and answers the defaults, which are the safe ones
// (nothing overwritten, nothing trashed, metadata kept). g_settings_new() would abort the process
// over a missing schema; read() looks the schema up first.
//
// Each enumeration's text form is the schema's nick ("beside-source", "strip-location"…), kept in
// one table per type that both directions read.
//
// Thread safety: values; read() may be called from any thread (GSettings objects are made and
// dropped within the call).
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace CorvalinApp {

inline constexpr std::string_view settingsSchemaId = "app.corvalin.Corvalin";

enum class OutputLocation { besideSource, subfolder, folder };
enum class CollisionPolicy { rename, skip, replace };
enum class AfterSuccess { keep, trashSource };
enum class Metadata { keep, stripLocation, stripAll };
enum class VideoQuality { small, balanced, high };
enum class ProgressWindow { whenSlow, always, never };

template <class E>
struct SettingNicks;
template <>
struct SettingNicks<OutputLocation> {
  static constexpr std::array<std::pair<OutputLocation, std::string_view>, 3> table{
      {{OutputLocation::besideSource, "beside-source"},
       {OutputLocation::subfolder, "subfolder"},
       {OutputLocation::folder, "folder"}}};
};
template <>
struct SettingNicks<CollisionPolicy> {
  static constexpr std::array<std::pair<CollisionPolicy, std::string_view>, 3> table{
      {{CollisionPolicy::rename, "rename"},
       {CollisionPolicy::skip, "skip"},
       {CollisionPolicy::replace, "replace"}}};
};
template <>
struct SettingNicks<AfterSuccess> {
  static constexpr std::array<std::pair<AfterSuccess, std::string_view>, 2> table{
      {{AfterSuccess::keep, "keep"}, {AfterSuccess::trashSource, "trash-source"}}};
};
template <>
struct SettingNicks<Metadata> {
  static constexpr std::array<std::pair<Metadata, std::string_view>, 3> table{
      {{Metadata::keep, "keep"},
       {Metadata::stripLocation, "strip-location"},
       {Metadata::stripAll, "strip-all"}}};
};
template <>
struct SettingNicks<VideoQuality> {
  static constexpr std::array<std::pair<VideoQuality, std::string_view>, 3> table{
      {{VideoQuality::small, "small"},
       {VideoQuality::balanced, "balanced"},
       {VideoQuality::high, "high"}}};
};
template <>
struct SettingNicks<ProgressWindow> {
  static constexpr std::array<std::pair<ProgressWindow, std::string_view>, 3> table{
      {{ProgressWindow::whenSlow, "when-slow"},
       {ProgressWindow::always, "always"},
       {ProgressWindow::never, "never"}}};
};

// The schema's nick of a value: nick(Metadata::stripLocation) == "strip-location".
template <class E>
[[nodiscard]] constexpr std::string_view nick(E value) noexcept {
  for (const auto& [each, text] : SettingNicks<E>::table) {
    if (each == value) return text;
  }
  return {};
}

// The value whose nick is exactly text, or nothing.
template <class E>
[[nodiscard]] constexpr std::optional<E> fromNick(std::string_view text) noexcept {
  for (const auto& [each, name] : SettingNicks<E>::table) {
    if (name == text) return each;
  }
  return std::nullopt;
}

// The inclusive ranges of the numeric keys, as the schema declares them.
struct SettingRange {
  int min;
  int max;
  [[nodiscard]] constexpr bool holds(long long value) const noexcept {
    return value >= min && value <= max;
  }
};
inline constexpr SettingRange jpegQualityRange{1, 100};
inline constexpr SettingRange webpQualityRange{1, 100};
inline constexpr SettingRange webMaxSizeRange{64, 16384};
inline constexpr SettingRange audioBitrateRange{32, 512};
inline constexpr SettingRange parallelConversionsRange{0, 64};

// What the child that converts needs to know. Defaults are the converter's own values.
struct ConversionOptions {
  Metadata metadata = Metadata::keep;
  int jpegQuality = 90;   // 1–100
  int webpQuality = 85;   // 1–100
  int webMaxSize = 2048;  // the longest side of a "jpg+web" picture, in pixels
  VideoQuality videoQuality = VideoQuality::balanced;
  int audioBitrate = 192;  // AAC, kbit/s

  // {"metadata": "keep", "jpeg-quality": 90, …} with the schema's key names and nicks.
  [[nodiscard]] nlohmann::json json() const;
  // The reverse; a missing key keeps its default. Throws std::invalid_argument naming the key for
  // a value of the wrong type, an unknown nick, or a number outside the key's range.
  [[nodiscard]] static ConversionOptions fromJSON(const nlohmann::json& object);
  friend bool operator==(const ConversionOptions&, const ConversionOptions&) = default;
};

struct Settings {
  OutputLocation outputLocation = OutputLocation::besideSource;
  std::string outputSubfolder = "Converted";
  std::string outputFolder;
  CollisionPolicy collisionPolicy = CollisionPolicy::rename;
  AfterSuccess afterSuccess = AfterSuccess::keep;
  bool keepDates = true;
  int parallelConversions = 0;  // 0: one per processor core
  ConversionOptions conversion;
  ProgressWindow progressWindow = ProgressWindow::whenSlow;
  bool notify = true;

  // The current values of the schema app.corvalin.Corvalin; the defaults above, with one log
  // line, when the schema is not installed. Never throws.
  [[nodiscard]] static Settings read() noexcept;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Whether the schema app.corvalin.Corvalin can be found (installed, or in GSETTINGS_SCHEMA_DIR).
[[nodiscard]] bool settingsSchemaInstalled() noexcept;

}  // namespace CorvalinApp
