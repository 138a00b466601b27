// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Jobs/Presets.h"

#include <gio/gio.h>

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>
#include <set>

namespace CorvalinApp {
namespace {

// Keeps named conversion presets in GSettings and converts them to and from JSON text. The main
// settings hold an ordered list of ids, and each id leads to its own settings path with the
// preset's values. Presets read from the store, given to create or update, or read from a file all
// go through Preset::check. Values are written before an id is listed, and an id is unlisted
// before its values are reset, so a listed id has its values behind it. An override that is not
// set means the general preference applies, and each form has its own way to say so.
constexpr std::string_view presetSchemaId = "app.corvalin.Corvalin.Preset";
// One schema serves all presets: each is opened at this path plus its id.
constexpr std::string_view presetsPath = "/app/corvalin/Corvalin/presets/";
constexpr std::string_view suffixPrefix = "preset:";
constexpr std::size_t maxNameLength = 100;  // characters
constexpr std::size_t maxIdLength = 48;
constexpr std::size_t maxFileBytes = 64 * 1024;
// The file reader accepts exactly this version, neither older nor newer.
constexpr std::int64_t fileVersion = 1;

// The preset schema's "follow the preference" value of each override.
constexpr std::string_view inheritNick = "inherit";
// Zero is the stored form of "no override", so a number of 0 would read back as unset.
constexpr int inheritNumber = 0;

// Ids become part of a settings path and of a suffix. Leaving out "/" keeps an id to one path
// segment, and leaving out capitals means ids cannot differ in letter case alone.
bool validId(std::string_view id) {
  if (id.empty() || id.size() > maxIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// "Phone video" → "phone-video"; only letters and digits of ASCII survive, runs of anything else
// become one "-".
std::string slug(std::string_view name) {
  std::string id;
  bool gap = false;
  for (char c : name) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
      // The dash is written only when another letter or digit follows and something came before. "
      // My -- Video! " therefore gives "my-video", with no dash at either end.
      if (gap && !id.empty()) id += '-';
      gap = false;
      id += lower;
      if (id.size() >= maxIdLength - 4) break;  // room for "-NNN"
    } else {
      gap = true;
    }
  }
  // A name without ASCII letters or digits, such as "写真", leaves nothing to build on and gets the
  // id "preset"; create adds a number when that is in use.
  return id.empty() ? std::string("preset") : id;
}

// Case folding is for comparing, not for showing: "Video" and "VIDEO" fold to the same text.
std::string folded(std::string_view text) {
  gchar* fold = g_utf8_casefold(text.data(), static_cast<gssize>(text.size()));
  std::string value = fold == nullptr ? std::string(text) : fold;
  g_free(fold);
  return value;
}

// Looking the schema up first lets a missing installation become an exception; GLib ends the
// program when settings are opened by an id it does not know. The caller owns the returned
// reference.
GSettingsSchema* lookup(std::string_view id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // There is no default source at all when no schemas are installed.
  if (source == nullptr) return nullptr;
  return g_settings_schema_source_lookup(source, std::string(id).c_str(), TRUE);
}

// "phone-video" gives "/app/corvalin/Corvalin/presets/phone-video/". GSettings requires the
// closing slash.
std::string pathOf(std::string_view id) {
  return std::string(presetsPath) + std::string(id) + "/";
}

std::string inQuotes(std::string_view text) { return "“" + std::string(text) + "”"; }

// An unset override passes, since there is no number to test.
void checkRange(const char* key, const std::optional<int>& value, SettingRange range) {
  if (value && !range.holds(*value)) {
    throw PresetError::invalid(inQuotes(key) + " is " + std::to_string(*value) + ", outside " +
                               std::to_string(range.min) + "–" + std::to_string(range.max));
  }
}

}  // namespace

// The meaning of payload depends on the kind: an id for notFound, a reason for invalid, a name for
// nameTaken. noSchema does not use it.
std::string PresetError::describe(Kind kind, const std::string& payload) {
  switch (kind) {
    case Kind::noSchema:
      return "presets cannot be kept: the settings schema " + std::string(settingsSchemaId) +
             " is not installed";
    case Kind::notFound: return "there is no preset " + inQuotes(payload);
    case Kind::invalid: return "not a valid preset: " + payload;
    case Kind::nameTaken: return "a preset named " + inQuotes(payload) + " exists already";
  }
  return "preset error";
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// Preset::check compares against it exactly, letter case included.
const std::vector<std::string>& knownPresetTargets() {
  static const std::vector<std::string> targets = {
      "jpg", "png",  "webp", "jpg+web", "pdf",  "mp4", "mp4+720p", "gif", "srt",
      "webm", "mkv", "m4a",  "mp3",     "wav",  "flac", "ogg",     "txt", "docx",
      "odt", "rtf",  "ods",  "xlsx",    "csv",  "pptx", "odp",     "zip"};
  return targets;
}

std::string presetSuffix(std::string_view id) { return std::string(suffixPrefix) + std::string(id); }

// Undoes presetSuffix: "preset:phone-video" gives "phone-video", while "preset:" and "preset:A"
// give nothing. Only the form is checked, not whether such a preset exists.
std::optional<std::string> presetIdFromSuffix(std::string_view suffix) {
  if (!suffix.starts_with(suffixPrefix)) return std::nullopt;
  const std::string_view id = suffix.substr(suffixPrefix.size());
  if (!validId(id)) return std::nullopt;
  return std::string(id);
}

// base is a copy, so the caller's options stay as they were. With only jpegQuality set to 80, the
// result has 80 there and the preferences' values elsewhere.
ConversionOptions Preset::applied(ConversionOptions base) const {
  if (metadata) base.metadata = *metadata;
  if (videoQuality) base.videoQuality = *videoQuality;
  if (jpegQuality) base.jpegQuality = *jpegQuality;
  if (webpQuality) base.webpQuality = *webpQuality;
  if (webMaxSize) base.webMaxSize = *webMaxSize;
  if (audioBitrate) base.audioBitrate = *audioBitrate;
  return base;
}

// Throws at the first rule broken. The order matters for the name: the GLib calls after
// g_utf8_validate expect valid UTF-8.
void Preset::check() const {
  if (name.empty()) throw PresetError::invalid("its name is empty");
  // With an explicit length, a NUL byte inside the name fails too, so the later walk that stops at
  // '\0' sees the whole name.
  if (g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) == FALSE) {
    throw PresetError::invalid("its name is not UTF-8 text");
  }
  // Counts characters, not bytes: a hundred "é" take 200 bytes and still pass.
  if (g_utf8_strlen(name.data(), static_cast<gssize>(name.size())) >
      static_cast<glong>(maxNameLength)) {
    throw PresetError::invalid("its name is longer than " + std::to_string(maxNameLength) +
                               " characters");
  }
  for (const gchar* p = name.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    // The Unicode line and paragraph separators are not in the control category, so they are named
    // separately; they would break a name over several lines.
    if (g_unichar_iscntrl(c) || c == 0x2028 || c == 0x2029) {
      throw PresetError::invalid("its name holds a control character");
    }
  }
  const auto& targets = knownPresetTargets();
  if (std::find(targets.begin(), targets.end(), target) == targets.end()) {
    throw PresetError::invalid("the converter makes no format " + inQuotes(target));
  }
  // These keys are the ones used in the settings and in the file, so the message names what the
  // user can find there.
  checkRange("jpeg-quality", jpegQuality, jpegQualityRange);
  checkRange("webp-quality", webpQuality, webpQualityRange);
  checkRange("web-max-size", webMaxSize, webMaxSizeRange);
  checkRange("audio-bitrate", audioBitrate, audioBitrateRange);
}

// ---- The store ----

struct PresetStore::Handles {
  // Both pointers are owned references, released in the destructor. They may be null there,
  // because the store's constructor deletes a half-filled Handles when a schema is missing.
  GSettingsSchema* presetSchema = nullptr;
  GSettings* main = nullptr;

  ~Handles() {
    if (main != nullptr) g_object_unref(main);
    if (presetSchema != nullptr) g_settings_schema_unref(presetSchema);
  }

  [[nodiscard]] std::vector<std::string> ids() const {
    gchar** list = g_settings_get_strv(main, "preset-ids");
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (gchar** each = list; each != nullptr && *each != nullptr; ++each) {
      // Keeps the first of each id and its place in the order: "a", "B!", "a", "c" gives "a", "c".
      // Since create and remove write this list back, entries dropped here also leave the stored
      // list then.
      if (validId(*each) && seen.insert(*each).second) ids.emplace_back(*each);
    }
    g_strfreev(list);
    return ids;
  }

  // The array borrows the strings' characters, so ids must outlive the call; GSettings finds the
  // end by the null pointer.
  void setIds(const std::vector<std::string>& ids) const {
    std::vector<const gchar*> list;
    for (const auto& id : ids) list.push_back(id.c_str());
    list.push_back(nullptr);
    g_settings_set_strv(main, "preset-ids", list.data());
  }

  // Returns a new reference that the caller has to unref. The id should have passed validId, as it
  // becomes part of the path.
  [[nodiscard]] GSettings* open(std::string_view id) const {
    return g_settings_new_full(presetSchema, nullptr, pathOf(id).c_str());
  }

  // Gives nullopt for a preset that breaks a rule, so one damaged entry does not keep the others
  // from being listed.
  [[nodiscard]] std::optional<Preset> load(const std::string& id) const {
    GSettings* settings = open(id);
    auto text = [&](const char* key) {
      gchar* value = g_settings_get_string(settings, key);
      std::string result = value == nullptr ? "" : value;
      g_free(value);
      return result;
    };
    auto number = [&](const char* key) -> std::optional<int> {
      const int value = g_settings_get_int(settings, key);
      if (value == inheritNumber) return std::nullopt;
      return value;
    };
    Preset preset;
    preset.id = id;
    preset.name = text("name");
    preset.target = text("target");
    const std::string metadata = text("metadata");
    // A nick that is not known gives no value, so it reads as no override rather than as an error.
    if (metadata != inheritNick) preset.metadata = fromNick<Metadata>(metadata);
    const std::string video = text("video-quality");
    if (video != inheritNick) preset.videoQuality = fromNick<VideoQuality>(video);
    preset.jpegQuality = number("jpeg-quality");
    preset.webpQuality = number("webp-quality");
    preset.webMaxSize = number("web-max-size");
    preset.audioBitrate = number("audio-bitrate");
    // Released before the check, which may throw.
    g_object_unref(settings);
    try {
      preset.check();
    } catch (const PresetError&) {
      return std::nullopt;
    }
    return preset;
  }

  // Writes all the keys, unset overrides included. An update that drops an override thus replaces
  // the old value with "inherit" or 0 instead of leaving it.
  void store(const Preset& preset) const {
    GSettings* settings = open(preset.id);
    // One change for every key: a reader never sees half a preset.
    g_settings_delay(settings);
    g_settings_set_string(settings, "name", preset.name.c_str());
    g_settings_set_string(settings, "target", preset.target.c_str());
    // The temporary strings live until the end of the whole call, so the pointers from c_str()
    // stay valid while GSettings reads them.
    g_settings_set_string(settings, "metadata",
                          preset.metadata ? std::string(nick(*preset.metadata)).c_str()
                                          : std::string(inheritNick).c_str());
    g_settings_set_string(settings, "video-quality",
                          preset.videoQuality ? std::string(nick(*preset.videoQuality)).c_str()
                                              : std::string(inheritNick).c_str());
    g_settings_set_int(settings, "jpeg-quality", preset.jpegQuality.value_or(inheritNumber));
    g_settings_set_int(settings, "webp-quality", preset.webpQuality.value_or(inheritNumber));
    g_settings_set_int(settings, "web-max-size", preset.webMaxSize.value_or(inheritNumber));
    g_settings_set_int(settings, "audio-bitrate", preset.audioBitrate.value_or(inheritNumber));
    // Nothing is written before this call; the delayed values go out together.
    g_settings_apply(settings);
    g_object_unref(settings);
  }

  void erase(std::string_view id) const {
    GSettings* settings = open(id);
    gchar** keys = g_settings_schema_list_keys(presetSchema);
    // The key names come from the schema, so a key added there is reset as well. Resetting returns
    // it to the schema's default.
    for (gchar** key = keys; *key != nullptr; ++key) g_settings_reset(settings, *key);
    g_strfreev(keys);
    g_object_unref(settings);
  }

  // Throws nameTaken when a preset other than `except` has this name (letter case aside).
  void checkNameFree(const std::vector<Preset>& all, std::string_view name,
                     std::string_view except) const {
    const std::string wanted = folded(name);
    for (const auto& other : all) {
      // Skipping the preset's own id lets "Video" be renamed to "video". create passes an empty
      // id, which no loaded preset has, so all of them are compared.
      if (other.id != except && folded(other.name) == wanted) {
        throw PresetError::nameTaken(std::string(name));
      }
    }
  }
};

PresetStore::PresetStore() : handles_(new Handles) {
  GSettingsSchema* main = lookup(settingsSchemaId);
  handles_->presetSchema = lookup(presetSchemaId);
  // The key is tested as well as the schemas, because GLib ends the program when a key that the
  // schema lacks is read.
  if (main == nullptr || handles_->presetSchema == nullptr ||
      g_settings_schema_has_key(main, "preset-ids") == FALSE) {
    if (main != nullptr) g_settings_schema_unref(main);
    // A constructor that throws gets no destructor call, so the handles are freed here.
    delete handles_;
    throw PresetError::noSchema();
  }
  handles_->main = g_settings_new_full(main, nullptr, nullptr);
  // The settings object keeps its own reference to the schema, so the one from lookup can go.
  g_settings_schema_unref(main);
}

PresetStore::~PresetStore() {
  // Writes through the dconf service are sent asynchronously: a short-lived program (the corvalin
  // tool) must not end before they have left.
  g_settings_sync();
  delete handles_;
}

// Follows the order of the id list. An id whose preset does not load is passed over but stays
// listed.
std::vector<Preset> PresetStore::list() const {
  std::vector<Preset> all;
  for (const auto& id : handles_->ids()) {
    if (auto preset = handles_->load(id)) all.push_back(std::move(*preset));
  }
  return all;
}

// Ids are tried across all presets before names, so an id wins over another preset's equal name.
// Names must match exactly here, letter case included, which is stricter than checkNameFree.
std::optional<Preset> PresetStore::find(std::string_view idOrName) const {
  const auto all = list();
  for (const auto& preset : all) {
    if (preset.id == idOrName) return preset;
  }
  for (const auto& preset : all) {
    if (preset.name == idOrName) return preset;
  }
  return std::nullopt;
}

Preset PresetStore::create(Preset preset) {
  preset.check();
  const auto all = list();
  handles_->checkNameFree(all, preset.name, {});
  // Taken from the raw id list, not from the loaded presets, so the id of a preset that does not
  // load is not handed out again.
  auto ids = handles_->ids();
  const std::string base = slug(preset.name);
  std::string id = base;
  // Numbering begins at 2: with "phone-video" in use the next is "phone-video-2", then
  // "phone-video-3".
  for (int n = 2; std::find(ids.begin(), ids.end(), id) != ids.end(); ++n) {
    id = base + "-" + std::to_string(n);
  }
  // Any id the caller had set is replaced; the returned copy carries the one in use.
  preset.id = id;
  // Values first, then the list: a reader that sees the new id finds its preset complete.
  handles_->store(preset);
  ids.push_back(id);
  handles_->setIds(ids);
  return preset;
}

void PresetStore::update(const Preset& preset) {
  const auto all = list();
  // Only a preset that loads can be updated; one that is listed but damaged counts as not found.
  if (std::none_of(all.begin(), all.end(), [&](const Preset& p) { return p.id == preset.id; })) {
    throw PresetError::notFound(preset.id);
  }
  preset.check();
  handles_->checkNameFree(all, preset.name, preset.id);
  handles_->store(preset);
}

void PresetStore::rename(std::string_view id, std::string_view name) {
  const auto all = list();
  const auto found =
      std::find_if(all.begin(), all.end(), [&](const Preset& p) { return p.id == id; });
  if (found == all.end()) throw PresetError::notFound(std::string(id));
  // Working on a copy of the stored preset keeps its id and overrides. The id still comes from the
  // first name, so suffixes made from it go on working, and update applies the name rules.
  Preset renamed = *found;
  renamed.name = std::string(name);
  update(renamed);
}

void PresetStore::remove(std::string_view id) {
  // Uses the id list rather than list(), so a damaged preset can be removed too.
  auto ids = handles_->ids();
  const auto found = std::find(ids.begin(), ids.end(), id);
  if (found == ids.end()) throw PresetError::notFound(std::string(id));
  ids.erase(found);
  // Unlisted before its values are reset, so no reader meets a listed id with default values.
  handles_->setIds(ids);
  handles_->erase(id);
}

// ---- The file form ----

namespace PresetFile {

// Unset overrides are left out, and read takes a missing key as unset. The id is not written, as
// it belongs to one store.
std::string write(const Preset& preset) {
  // The ordered form keeps the keys in the order set here; the plain one would sort them by name.
  nlohmann::ordered_json object;
  object["corvalin-preset"] = fileVersion;
  object["name"] = preset.name;
  object["target"] = preset.target;
  if (preset.metadata) object["metadata"] = std::string(nick(*preset.metadata));
  if (preset.videoQuality) object["video-quality"] = std::string(nick(*preset.videoQuality));
  if (preset.jpegQuality) object["jpeg-quality"] = *preset.jpegQuality;
  if (preset.webpQuality) object["webp-quality"] = *preset.webpQuality;
  if (preset.webMaxSize) object["web-max-size"] = *preset.webMaxSize;
  if (preset.audioBitrate) object["audio-bitrate"] = *preset.audioBitrate;
  return object.dump(2) + "\n";
}

namespace {

// at() throws the library's own exception for a missing key, not a PresetError, so callers make
// sure that the key is there first.
const nlohmann::json& field(const nlohmann::json& object, const char* key) { return object.at(key); }

std::string textField(const nlohmann::json& object, const char* key) {
  const auto& value = field(object, key);
  if (!value.is_string()) throw PresetError::invalid(inQuotes(key) + " is not a text");
  return value.get<std::string>();
}

template <class E>
std::optional<E> choiceField(const nlohmann::json& object, const char* key) {
  // Missing is fine and means no override; a key that is present must hold a valid value.
  if (!object.contains(key)) return std::nullopt;
  const std::string text = textField(object, key);
  const auto value = fromNick<E>(text);
  if (!value) {
    std::string choices;
    // Lists the accepted values from the same table type, so the message keeps up with the
    // choices.
    for (const auto& [each, name] : SettingNicks<E>::table) {
      choices += (choices.empty() ? "" : ", ") + inQuotes(name);
    }
    throw PresetError::invalid(inQuotes(key) + " is " + inQuotes(text) + ", not one of " + choices);
  }
  return value;
}

std::optional<int> numberField(const nlohmann::json& object, const char* key, SettingRange range) {
  if (!object.contains(key)) return std::nullopt;
  const auto& value = field(object, key);
  // 80 passes, but 80.0 and "80" do not: JSON numbers with a fraction part are held as floating
  // point.
  if (!value.is_number_integer()) throw PresetError::invalid(inQuotes(key) + " is not a whole number");
  // Read as the widest type first: a value past int must be refused, not wrapped.
  const bool negative = value.is_number_integer() && !value.is_number_unsigned();
  // Numbers from 0 up are parsed as unsigned and may exceed long long. Capping turns
  // 9223372036854775808 into 9223372036854775807, where a plain cast would make it negative.
  const long long number =
      negative ? value.get<long long>()
               : static_cast<long long>(std::min<unsigned long long>(
                     value.get<unsigned long long>(), static_cast<unsigned long long>(LLONG_MAX)));
  if (!range.holds(number)) {
    // Prints the value as the file gave it, not the capped one.
    throw PresetError::invalid(inQuotes(key) + " is " + value.dump() + ", outside " +
                               std::to_string(range.min) + "–" + std::to_string(range.max));
  }
  // Narrowed only after the range test has passed.
  return static_cast<int>(number);
}

}  // namespace

// Turns untrusted text into a preset or throws PresetError with a reason. The steps run from the
// outside in: size, JSON form, known keys, version, required keys, single values, then the rules
// of check().
Preset read(std::string_view bytes) {
  if (bytes.size() > maxFileBytes) {
    throw PresetError::invalid("the file is larger than " + std::to_string(maxFileBytes / 1024) +
                               " KiB");
  }
  // The last argument turns off parse exceptions, so bad text comes back as a discarded value and
  // is reported below as a PresetError.
  const nlohmann::json object = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (object.is_discarded()) throw PresetError::invalid("the file is not JSON text");
  if (!object.is_object()) throw PresetError::invalid("the file does not hold a JSON object");
  static const std::set<std::string> keys = {
      "corvalin-preset", "name",         "target",       "metadata",     "video-quality",
      "jpeg-quality",    "webp-quality", "web-max-size", "audio-bitrate"};
  for (const auto& [key, value] : object.items()) {
    // An unknown key is refused, so a misspelled "jpeg-qualty" is reported instead of silently
    // having no effect.
    if (!keys.contains(key)) throw PresetError::invalid("it has an unknown key " + inQuotes(key));
  }
  if (!object.contains("corvalin-preset")) {
    throw PresetError::invalid("it has no “corvalin-preset” version");
  }
  const auto& version = object.at("corvalin-preset");
  // The kind is tested first, so the number is read only from an integer; a version of "1" in
  // quotes is refused.
  if (!version.is_number_integer() || version.get<long long>() != fileVersion) {
    throw PresetError::invalid("its version " + version.dump() + " is not " +
                               std::to_string(fileVersion));
  }
  // Tested here so that textField below does not run into a missing key.
  for (const char* key : {"name", "target"}) {
    if (!object.contains(key)) throw PresetError::invalid("it has no " + inQuotes(key));
  }
  Preset preset;
  preset.name = textField(object, "name");
  preset.target = textField(object, "target");
  preset.metadata = choiceField<Metadata>(object, "metadata");
  preset.videoQuality = choiceField<VideoQuality>(object, "video-quality");
  preset.jpegQuality = numberField(object, "jpeg-quality", jpegQualityRange);
  preset.webpQuality = numberField(object, "webp-quality", webpQualityRange);
  preset.webMaxSize = numberField(object, "web-max-size", webMaxSizeRange);
  preset.audioBitrate = numberField(object, "audio-bitrate", audioBitrateRange);
  // Adds what the single fields do not cover, the name's rules and the known targets. The id stays
  // empty until create gives one.
  preset.check();
  return preset;
}

}  // namespace PresetFile

}  // namespace CorvalinApp
