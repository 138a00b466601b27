// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Jobs/Settings.h"

#include <gio/gio.h>

#include <atomic>
#include <stdexcept>

#include "CorvalinBase/Corvalin.h"

namespace CorvalinApp {
namespace {

// Asks GLib for the schema's description before any GSettings object is made, because creating one
// for an absent schema ends the process. The default source can itself be null when no compiled
// schemas are found, hence the first check. TRUE makes the search go on into parent sources. A
// non-null result is a reference the caller must release with g_settings_schema_unref().
GSettingsSchema* lookupSchema() noexcept {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  return g_settings_schema_source_lookup(source, std::string(settingsSchemaId).c_str(), TRUE);
}

// Reads keys of one settings object; a key the installed schema lacks (an older schema) gives the
// fallback, as g_settings_get_*() would abort over it.
struct KeyReader {
  // Both pointers are borrowed: the reader releases neither, so it must not be used after read()
  // drops its references.
  GSettingsSchema* schema;
  GSettings* settings;

  [[nodiscard]] bool has(const char* key) const {
    return g_settings_schema_has_key(schema, key) != FALSE;
  }
  // A stored text that matches no nick exactly counts as absent, so "Keep" for "metadata" gives
  // the fallback.
  template <class E>
  E choice(const char* key, E fallback) const {
    if (!has(key)) return fallback;
    gchar* text = g_settings_get_string(settings, key);
    const auto value = fromNick<E>(text == nullptr ? "" : text);
    // The string belongs to the caller and can go here, since value holds an enumerator and not a
    // view into the text.
    g_free(text);
    return value.value_or(fallback);
  }
  std::string text(const char* key, std::string fallback) const {
    if (!has(key)) return fallback;
    gchar* text = g_settings_get_string(settings, key);
    std::string value = text == nullptr ? "" : text;
    g_free(text);
    return value;
  }
  // The schema already refuses values outside its ranges; checking again keeps a database written
  // past the schema from reaching the converters.
  int number(const char* key, SettingRange range, int fallback) const {
    if (!has(key)) return fallback;
    const int value = g_settings_get_int(settings, key);
    // An out-of-range number is replaced, not clamped: a jpeg-quality of 150 gives the fallback
    // 90, not 100.
    return range.holds(value) ? value : fallback;
  }
  bool flag(const char* key, bool fallback) const {
    if (!has(key)) return fallback;
    return g_settings_get_boolean(settings, key) != FALSE;
  }
};

// Stricter than KeyReader::choice(): only a missing key gives the fallback, while a present but
// wrong value throws, with the key in the message.
template <class E>
E jsonEnum(const nlohmann::json& object, const char* key, E fallback) {
  if (!object.contains(key)) return fallback;
  const auto& value = object.at(key);
  if (!value.is_string()) throw std::invalid_argument(std::string("“") + key + "” is not a text");
  const auto parsed = fromNick<E>(value.get_ref<const std::string&>());
  if (!parsed) {
    throw std::invalid_argument(std::string("“") + key + "” has no choice “" +
                                value.get<std::string>() + "”");
  }
  return *parsed;
}

int jsonInt(const nlohmann::json& object, const char* key, SettingRange range, int fallback) {
  if (!object.contains(key)) return fallback;
  const auto& value = object.at(key);
  // A number with a fraction part is refused even when it is whole, so 90.0 does not pass for 90.
  if (!value.is_number_integer()) {
    throw std::invalid_argument(std::string("“") + key + "” is not a whole number");
  }
  // The range is checked at 64 bits, before the cast to int. 4294967386 (2^32 + 90) is therefore
  // refused, where narrowing first could have turned it into 90.
  const long long number = value.get<long long>();
  if (!range.holds(number)) {
    throw std::invalid_argument(std::string("“") + key + "” is " + std::to_string(number) +
                                ", outside " + std::to_string(range.min) + "–" +
                                std::to_string(range.max));
  }
  return static_cast<int>(number);
}

}  // namespace

// The keys here must match those in fromJSON() letter for letter: a key spelled differently would
// be taken there as missing and silently become the default.
nlohmann::json ConversionOptions::json() const {
  return {{"metadata", std::string(nick(metadata))},
          {"jpeg-quality", jpegQuality},
          {"webp-quality", webpQuality},
          {"web-max-size", webMaxSize},
          {"video-quality", std::string(nick(videoQuality))},
          {"audio-bitrate", audioBitrate}};
}

ConversionOptions ConversionOptions::fromJSON(const nlohmann::json& object) {
  // Needed because contains() answers false for anything but an object, so an array would
  // otherwise pass as a full set of defaults.
  if (!object.is_object()) throw std::invalid_argument("the conversion options are not an object");
  // Starts from the defaults and hands each field's present value in as its own fallback. Keys not
  // named below are ignored.
  ConversionOptions options;
  options.metadata = jsonEnum(object, "metadata", options.metadata);
  options.jpegQuality = jsonInt(object, "jpeg-quality", jpegQualityRange, options.jpegQuality);
  options.webpQuality = jsonInt(object, "webp-quality", webpQualityRange, options.webpQuality);
  options.webMaxSize = jsonInt(object, "web-max-size", webMaxSizeRange, options.webMaxSize);
  options.videoQuality = jsonEnum(object, "video-quality", options.videoQuality);
  options.audioBitrate = jsonInt(object, "audio-bitrate", audioBitrateRange, options.audioBitrate);
  return options;
}

bool settingsSchemaInstalled() noexcept {
  GSettingsSchema* schema = lookupSchema();
  if (schema == nullptr) return false;
  g_settings_schema_unref(schema);
  return true;
}

Settings Settings::read() noexcept {
  Settings values;
  GSettingsSchema* schema = lookupSchema();
  if (schema == nullptr) {
    static std::atomic<bool> told{false};
    // exchange() returns the earlier value, so only the first caller in the process logs, even
    // when several threads arrive together.
    if (!told.exchange(true)) {
      CorvalinBase::Corvalin::logger("settings")
          .notice("the settings schema " + std::string(settingsSchemaId) +
                  " is not installed; the converter uses its default settings");
    }
    return values;
  }
  // The null arguments choose the default backend and the path the schema itself declares.
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  const KeyReader keys{schema, settings};
  try {
    const Settings d;
    values.outputLocation = keys.choice("output-location", d.outputLocation);
    values.outputSubfolder = keys.text("output-subfolder", d.outputSubfolder);
    values.outputFolder = keys.text("output-folder", d.outputFolder);
    values.collisionPolicy = keys.choice("collision-policy", d.collisionPolicy);
    values.afterSuccess = keys.choice("after-success", d.afterSuccess);
    values.keepDates = keys.flag("keep-dates", d.keepDates);
    values.parallelConversions =
        keys.number("parallel-conversions", parallelConversionsRange, d.parallelConversions);
    // c still holds the defaults at this point, so its own fields serve as fallbacks just as those
    // of d do above.
    ConversionOptions& c = values.conversion;
    c.metadata = keys.choice("metadata", c.metadata);
    c.jpegQuality = keys.number("jpeg-quality", jpegQualityRange, c.jpegQuality);
    c.webpQuality = keys.number("webp-quality", webpQualityRange, c.webpQuality);
    c.webMaxSize = keys.number("web-max-size", webMaxSizeRange, c.webMaxSize);
    c.videoQuality = keys.choice("video-quality", c.videoQuality);
    c.audioBitrate = keys.number("audio-bitrate", audioBitrateRange, c.audioBitrate);
    values.progressWindow = keys.choice("progress-window", d.progressWindow);
    values.notify = keys.flag("notify", d.notify);
  } catch (...) {
    values = Settings{};  // out of memory while copying a text: the safe defaults
  }
  // Reached after success and after the catch alike, as the handler does not rethrow; both
  // references are thus dropped once on either way out.
  g_object_unref(settings);
  g_settings_schema_unref(schema);
  return values;
}

}  // namespace CorvalinApp
