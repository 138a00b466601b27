// SPDX-License-Identifier: GPL-3.0-or-later
// The preferences and presets as GSettings holds them, on the build's own schemas and the memory
// backend (GSETTINGS_SCHEMA_DIR, GSETTINGS_BACKEND=memory, set by CTest): the defaults are the
// safe ones, a change is seen by the next read, values outside a key's choices or range are
// refused by the schema itself (checked through the gsettings program, an independent writer),
// and presets survive create, rename, delete and a trip through their file form.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "AppTests/Scratch.h"
#include "CorvalinApp/Jobs/Presets.h"
#include "CorvalinApp/Jobs/Settings.h"
#include "CorvalinApp/Service/Session.h"

namespace {

using namespace CorvalinApp;

// The settings object of the main schema, reset to its defaults before and after each test.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This check comes first because resetAll() deletes every preset and resets every preference:
    // on a desktop backend that would be the user's own data. A failed ASSERT leaves SetUp at
    // once, with settings still null.
    ASSERT_STREQ(g_getenv("GSETTINGS_BACKEND"), "memory") << "run through ctest";
    // g_settings_new aborts the whole process when the schema is not installed, so its presence is
    // tested beforehand and ends in an ordinary failure.
    ASSERT_TRUE(settingsSchemaInstalled());
    settings = g_settings_new("app.corvalin.Corvalin");
    resetAll();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an ASSERT in SetUp has failed, and then there is no
    // object to reset or release.
    if (settings == nullptr) return;
    resetAll();
    g_object_unref(settings);
  }
  // Presets are removed through the store before the main schema's keys, preset-ids among them,
  // are reset: remove() also resets the keys at the preset's own path, which resetting this schema
  // does not reach.
  void resetAll() {
    // A PresetError ends the loop at that preset and is swallowed, so the main schema's keys below
    // are reset all the same.
    try {
      PresetStore store;
      for (const auto& preset : store.list()) store.remove(preset.id);
    } catch (const PresetError&) {
    }
    GSettingsSchema* schema = nullptr;
    // g_object_get hands out a reference of its own to the schema, given back at the end of this
    // method.
    g_object_get(settings, "settings-schema", &schema, nullptr);
    // The keys are taken from the schema and not from a list kept here, so a key added to it later
    // is reset too. The array ends with a null pointer.
    gchar** keys = g_settings_schema_list_keys(schema);
    for (gchar** key = keys; *key != nullptr; ++key) g_settings_reset(settings, *key);
    g_strfreev(keys);
    g_settings_schema_unref(schema);
  }
  // Null until both checks in SetUp have passed; owned by the fixture and released in TearDown.
  GSettings* settings = nullptr;
};

TEST_F(SettingsTest, DefaultsAreTheSafeOnesAndTodaysValues) {
  // read() takes no settings object. It sees what the fixture's object writes because both use the
  // process's one memory backend.
  const Settings s = Settings::read();
  EXPECT_EQ(s.outputLocation, OutputLocation::besideSource);
  EXPECT_EQ(s.outputSubfolder, "Converted");
  EXPECT_EQ(s.outputFolder, "");
  EXPECT_EQ(s.collisionPolicy, CollisionPolicy::rename) << "never overwrite unless asked";
  EXPECT_EQ(s.afterSuccess, AfterSuccess::keep) << "never trash a source unless asked";
  EXPECT_EQ(s.conversion.metadata, Metadata::keep);
  EXPECT_TRUE(s.keepDates);
  EXPECT_EQ(s.parallelConversions, 0);
  EXPECT_EQ(s.conversion.jpegQuality, 90);
  EXPECT_EQ(s.conversion.webpQuality, 85);
  EXPECT_EQ(s.conversion.webMaxSize, 2048);
  EXPECT_EQ(s.conversion.videoQuality, VideoQuality::balanced);
  EXPECT_EQ(s.conversion.audioBitrate, 192);
  EXPECT_EQ(s.progressWindow, ProgressWindow::whenSlow);
  EXPECT_TRUE(s.notify);
  // The lines above pin the schema's values and this one the values of a default-built Settings,
  // so a default must be changed in the schema, in the struct and in this test together.
  EXPECT_EQ(s, Settings{}) << "the schema's defaults and the code's agree";
}

TEST_F(SettingsTest, EachKeyChangesWhatTheNextReadSees) {
  // A row must hold a value other than the default, since its predicate has to be true after the
  // write and false again after the reset: 40 for jpeg-quality works, 90 would fail.
  struct Case {
    const char* key;
    const char* value;  // GVariant text
    // The lambdas capture nothing, which is what lets them convert to a plain function pointer.
    bool (*seen)(const Settings&);
  } const cases[] = {
      {"output-location", "'subfolder'", [](const Settings& s) { return s.outputLocation == OutputLocation::subfolder; }},
      {"output-location", "'folder'", [](const Settings& s) { return s.outputLocation == OutputLocation::folder; }},
      {"output-subfolder", "'Done'", [](const Settings& s) { return s.outputSubfolder == "Done"; }},
      {"output-folder", "'/srv/out'", [](const Settings& s) { return s.outputFolder == "/srv/out"; }},
      {"collision-policy", "'skip'", [](const Settings& s) { return s.collisionPolicy == CollisionPolicy::skip; }},
      {"collision-policy", "'replace'", [](const Settings& s) { return s.collisionPolicy == CollisionPolicy::replace; }},
      {"after-success", "'trash-source'", [](const Settings& s) { return s.afterSuccess == AfterSuccess::trashSource; }},
      {"metadata", "'strip-location'", [](const Settings& s) { return s.conversion.metadata == Metadata::stripLocation; }},
      {"metadata", "'strip-all'", [](const Settings& s) { return s.conversion.metadata == Metadata::stripAll; }},
      {"keep-dates", "false", [](const Settings& s) { return !s.keepDates; }},
      {"parallel-conversions", "1", [](const Settings& s) { return s.parallelConversions == 1; }},
      {"jpeg-quality", "40", [](const Settings& s) { return s.conversion.jpegQuality == 40; }},
      {"webp-quality", "50", [](const Settings& s) { return s.conversion.webpQuality == 50; }},
      {"web-max-size", "1024", [](const Settings& s) { return s.conversion.webMaxSize == 1024; }},
      {"video-quality", "'small'", [](const Settings& s) { return s.conversion.videoQuality == VideoQuality::small; }},
      {"video-quality", "'high'", [](const Settings& s) { return s.conversion.videoQuality == VideoQuality::high; }},
      {"audio-bitrate", "128", [](const Settings& s) { return s.conversion.audioBitrate == 128; }},
      {"progress-window", "'never'", [](const Settings& s) { return s.progressWindow == ProgressWindow::never; }},
      {"notify", "false", [](const Settings& s) { return !s.notify; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    // No type is given, so the text alone decides it: 40 becomes a 32-bit integer, false a
    // boolean, and a string needs its own quotes, as in 'skip'. The result must have the key's
    // type for the write below.
    GVariant* value = g_variant_parse(nullptr, c.value, nullptr, nullptr, nullptr);
    ASSERT_NE(value, nullptr);
    ASSERT_TRUE(g_settings_set_value(settings, c.key, value));  // takes the floating ref
    EXPECT_TRUE(c.seen(Settings::read()));
    // The reset makes rows independent of each other: the second output-location row starts from
    // besideSource, not from the subfolder value of the first.
    g_settings_reset(settings, c.key);
    EXPECT_FALSE(c.seen(Settings::read())) << "reset gives the default back";
  }
}

// The gsettings program is a writer independent of our code: the schema itself must refuse.
TEST_F(SettingsTest, ValuesOutsideChoicesOrRangesAreRefusedByTheSchema) {
  struct Case {
    const char* key;
    const char* value;
  } const cases[] = {
      {"output-location", "ask"},       {"collision-policy", "explode"},
      {"collision-policy", "overwrite"}, {"after-success", "delete"},
      {"metadata", "strip"},            {"video-quality", "best"},
      {"progress-window", "sometimes"}, {"parallel-conversions", "-1"},
      {"parallel-conversions", "65"},   {"jpeg-quality", "0"},
      {"jpeg-quality", "101"},          {"webp-quality", "0"},
      {"web-max-size", "10"},           {"audio-bitrate", "8"},
      {"audio-bitrate", "1000"},        {"keep-dates", "'yes'"},
  };
  // A gsettings process has its own memory backend: what it refuses is judged by the schema only.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    // The words are passed without GVariant quotes, as a person types them in a shell; the program
    // accepts that for string keys, as the last command of this test shows.
    const auto result =
        AppTests::runCommand({"gsettings", "set", "app.corvalin.Corvalin", c.key, c.value});
    EXPECT_NE(result.status, 0);
    // The same value is then put to the schema as this process loaded it, so a row is judged by
    // the program and, where its text parses, by the range check as well.
    GSettingsSchema* schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    GSettingsSchemaKey* key = g_settings_schema_get_key(schema, c.key);
    // Parsed as the key's own type, a bare word such as ask or a quoted 'yes' for a boolean is no
    // valid text and gives null; then the program's answer alone counts. Numbers such as 101 or -1
    // do parse and go on to the range check.
    GVariant* value = g_variant_parse(g_settings_schema_key_get_value_type(key), c.value, nullptr,
                                      nullptr, nullptr);
    if (value != nullptr) {
      g_variant_ref_sink(value);
      EXPECT_FALSE(g_settings_schema_key_range_check(key, value));
      g_variant_unref(value);
    }
    g_settings_schema_key_unref(key);
    g_settings_schema_unref(schema);
  }
  // The control for the loop above: if the program were absent or could not find the schema, every
  // command would fail and each refusal would seem proved.
  const auto good = AppTests::runCommand(
      {"gsettings", "set", "app.corvalin.Corvalin", "collision-policy", "skip"});
  EXPECT_EQ(good.status, 0) << "a value among the choices is taken";
}

TEST_F(SettingsTest, ConversionOptionsTravelAsJSONAndRefuseBadValues) {
  // Four options differ from their defaults and the others do not, so the round trip covers
  // changed and unchanged values.
  ConversionOptions options;
  options.metadata = Metadata::stripLocation;
  options.jpegQuality = 33;
  options.videoQuality = VideoQuality::high;
  options.audioBitrate = 96;
  EXPECT_EQ(ConversionOptions::fromJSON(options.json()), options);
  // Keys are optional: one that is absent leaves its option at the default.
  EXPECT_EQ(ConversionOptions::fromJSON(nlohmann::json::object()), ConversionOptions{});
  // One row for each kind of fault: below the range, a number given as a string, an unknown
  // choice, a number too big for 32 bits, and a document that is not an object.
  for (const char* bad : {R"({"jpeg-quality": 0})", R"({"jpeg-quality": "90"})",
                          R"({"metadata": "strip"})", R"({"web-max-size": 99999999999})",
                          R"([])"}) {
    SCOPED_TRACE(bad);
    // A row that was not JSON at all would fail here, because the parser's own exception is not a
    // std::invalid_argument.
    EXPECT_THROW((void)ConversionOptions::fromJSON(nlohmann::json::parse(bad)),
                 std::invalid_argument);
  }
}

// A valid preset that sets two options, both away from the defaults (small, not balanced; 96, not
// 192), so their effect can be seen. The other options stay unset, and the id is left for create()
// to give.
Preset phoneVideo() {
  Preset preset;
  preset.name = "Phone video";
  preset.target = "mp4+720p";
  preset.videoQuality = VideoQuality::small;
  preset.audioBitrate = 96;
  return preset;
}

TEST_F(SettingsTest, PresetsAreCreatedRenamedAndDeletedAtTheirOwnPaths) {
  PresetStore store;
  EXPECT_TRUE(store.list().empty());
  // create() returns the preset as stored, with the id it made from the name: "Phone video"
  // becomes phone-video. Later calls and comparisons need this copy, not the one passed in.
  const Preset phone = store.create(phoneVideo());
  EXPECT_EQ(phone.id, "phone-video");
  Preset print;
  print.name = "Print PDF";
  print.target = "pdf";
  const Preset printed = store.create(print);
  EXPECT_EQ(printed.id, "print-pdf");

  // What another reader sees: the id list and the keys at the preset's own path.
  gchar** ids = g_settings_get_strv(settings, "preset-ids");
  // Fatal on a mismatch, since the next two lines index the array. The ids stand in the order of
  // creation.
  ASSERT_EQ(g_strv_length(ids), 2u);
  EXPECT_STREQ(ids[0], "phone-video");
  EXPECT_STREQ(ids[1], "print-pdf");
  g_strfreev(ids);
  // The preset schema is used at a path that ends in the preset's id, so each preset has its own
  // set of the same keys. This object stays open to watch the rename and the removal below.
  GSettings* at = g_settings_new_with_path("app.corvalin.Corvalin.Preset",
                                           "/app/corvalin/Corvalin/presets/phone-video/");
  gchar* name = g_settings_get_string(at, "name");
  gchar* quality = g_settings_get_string(at, "video-quality");
  gchar* metadata = g_settings_get_string(at, "metadata");
  EXPECT_STREQ(name, "Phone video");
  EXPECT_STREQ(quality, "small");
  // phoneVideo() sets no metadata. A GSettings key cannot be without a value, so an unset option
  // is stored as a choice of its own.
  EXPECT_STREQ(metadata, "inherit");
  EXPECT_EQ(g_settings_get_int(at, "audio-bitrate"), 96);
  g_free(name);
  g_free(quality);
  g_free(metadata);

  EXPECT_EQ(store.list(), (std::vector<Preset>{phone, printed}));
  // find() takes either a name or an id.
  EXPECT_EQ(store.find("Phone video"), phone);
  EXPECT_EQ(store.find("print-pdf"), printed);

  // A second preset of the same name (letter case aside) is refused; another name is not.
  Preset again = phoneVideo();
  again.name = "PHONE VIDEO";
  EXPECT_THROW((void)store.create(again), PresetError);
  // The names differ by the exclamation mark, so this one is accepted, but both lead to the id
  // phone-video; the second gets -2 appended.
  again.name = "Phone video!";
  EXPECT_EQ(store.create(again).id, "phone-video-2") << "the id stays unique";

  // A rename changes the name only. The id and the path built from it stay, so the old id still
  // finds the preset and the object opened above reads the new name.
  store.rename("phone-video", "Small phone video");
  EXPECT_EQ(store.find("phone-video")->name, "Small phone video");
  name = g_settings_get_string(at, "name");
  EXPECT_STREQ(name, "Small phone video");
  g_free(name);
  // Refused because the other preset holds that name; the next line is refused because no preset
  // has that id.
  EXPECT_THROW(store.rename("phone-video", "Print PDF"), PresetError);
  EXPECT_THROW(store.rename("nothing-here", "x"), PresetError);

  store.remove("phone-video");
  EXPECT_FALSE(store.find("phone-video"));
  name = g_settings_get_string(at, "name");
  EXPECT_STREQ(name, "") << "its keys are reset";
  g_free(name);
  EXPECT_THROW(store.remove("phone-video"), PresetError);
  // print-pdf and phone-video-2 are left: removing phone-video does not touch the id that was
  // derived from the same base.
  EXPECT_EQ(store.list().size(), 2u);
  g_object_unref(at);
}

TEST_F(SettingsTest, AnInvalidPresetIsNotStored) {
  PresetStore store;
  struct Case {
    const char* fault;
    // Spoils one field of an otherwise valid preset, so that a refusal can come from that fault
    // alone.
    void (*spoil)(Preset&);
  } const cases[] = {
      {"empty name", [](Preset& p) { p.name.clear(); }},
      {"control character", [](Preset& p) { p.name = "a\nb"; }},
      {"not UTF-8", [](Preset& p) { p.name = "caf\xe9"; }},
      {"over-long name", [](Preset& p) { p.name = std::string(101, 'x'); }},
      {"unknown target", [](Preset& p) { p.target = "exe"; }},
      {"a command line as target", [](Preset& p) { p.target = "mp4; rm -rf ~"; }},
      {"quality past 100", [](Preset& p) { p.jpegQuality = 101; }},
      {"size below the range", [](Preset& p) { p.webMaxSize = 10; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Built anew for each row; faults would otherwise add up from row to row.
    Preset preset = phoneVideo();
    c.spoil(preset);
    EXPECT_THROW((void)store.create(preset), PresetError);
  }
  // A refused create() must leave no trace, not even an id in the list.
  EXPECT_TRUE(store.list().empty());
}

TEST_F(SettingsTest, ExportThenImportGivesTheSameKeys) {
  PresetStore store;
  Preset full = phoneVideo();
  // With the two options phoneVideo() sets, six are now filled in, so none of them makes the trip
  // merely as unset.
  full.metadata = Metadata::stripLocation;
  full.jpegQuality = 70;
  full.webpQuality = 60;
  full.webMaxSize = 1280;
  const Preset stored = store.create(full);
  const std::string text = PresetFile::write(stored);
  // Independent reader: the file is JSON with the schema's key names.
  const auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json.at("target"), "mp4+720p");
  EXPECT_EQ(json.at("video-quality"), "small");
  // The id belongs to the store, not to the file: create() gives one on import.
  EXPECT_FALSE(json.contains("id"));

  // The original has to go first. While it exists its name is taken and create() would refuse the
  // import; once it is gone, phone-video is free again and the imported preset can equal the
  // stored one, id included.
  store.remove(stored.id);
  const Preset imported = store.create(PresetFile::read(text));
  EXPECT_EQ(imported, stored);
  // Writing is repeatable to the byte, not just equal in meaning.
  EXPECT_EQ(PresetFile::write(imported), text);
}

TEST_F(SettingsTest, ADamagedPresetFileIsRefusedWithTheReason) {
  // Two rows need care. The huge number is 2^64 - 1, which would turn into -1 if cast to a signed
  // 64-bit integer, yet must be reported as outside the range. The last is 71680 spaces, no valid
  // JSON either, so the size has to be checked before parsing for its reason to appear.
  struct Case {
    const char* fault;
    std::string text;
    const char* reason;  // a part of the error's text
  } const cases[] = {
      {"not JSON", R"({"corvalin-preset": 1, "name": )", "not JSON"},
      {"not an object", R"([1, 2])", "JSON object"},
      {"no version", R"({"name": "a", "target": "pdf"})", "version"},
      {"other version", R"({"corvalin-preset": 2, "name": "a", "target": "pdf"})", "version 2"},
      {"unknown key", R"({"corvalin-preset": 1, "name": "a", "target": "pdf", "command": "rm"})",
       "unknown key “command”"},
      {"no target", R"({"corvalin-preset": 1, "name": "a"})", "no “target”"},
      {"unknown target", R"({"corvalin-preset": 1, "name": "a", "target": "exe"})", "“exe”"},
      {"out of range", R"({"corvalin-preset": 1, "name": "a", "target": "jpg", "jpeg-quality": 500})",
       "“jpeg-quality” is 500, outside 1–100"},
      {"huge number", R"({"corvalin-preset": 1, "name": "a", "target": "jpg", "jpeg-quality": 18446744073709551615})",
       "outside"},
      {"wrong type", R"({"corvalin-preset": 1, "name": "a", "target": "jpg", "jpeg-quality": "high"})",
       "not a whole number"},
      {"unknown choice", R"({"corvalin-preset": 1, "name": "a", "target": "mp4", "video-quality": "ultra"})",
       "“ultra”"},
      {"empty name", R"({"corvalin-preset": 1, "name": "", "target": "pdf"})", "name is empty"},
      {"too large", std::string(70 * 1024, ' '), "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // A plain try block, because EXPECT_THROW would check the type only and the kind and the
    // message matter here too.
    try {
      (void)PresetFile::read(c.text);
      ADD_FAILURE() << "taken";
    } catch (const PresetError& error) {
      EXPECT_EQ(error.kind(), PresetError::Kind::invalid);
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
}

TEST_F(SettingsTest, APresetIsPerformedThroughItsSuffix) {
  EXPECT_EQ(presetSuffix("phone-video"), "preset:phone-video");
  EXPECT_EQ(presetIdFromSuffix("preset:phone-video"), "phone-video");
  EXPECT_FALSE(presetIdFromSuffix("mp4"));
  // The part after the prefix must itself be a well-formed id, as ids become part of a settings
  // path; an empty one is refused as well.
  EXPECT_FALSE(presetIdFromSuffix("preset:../x"));
  EXPECT_FALSE(presetIdFromSuffix("preset:"));
  // applied() lays the preset's set options over the given base and keeps the base's value for the
  // rest.
  const ConversionOptions applied = phoneVideo().applied(ConversionOptions{});
  EXPECT_EQ(applied.videoQuality, VideoQuality::small);
  EXPECT_EQ(applied.audioBitrate, 96);
  EXPECT_EQ(applied.jpegQuality, 90) << "what the preset leaves follows the preferences";
}

// The Conversions window names what each job makes as the person picked it: the menu's title,
// the title "Other Format…" lists, or the preset's name; never a format token.
TEST_F(SettingsTest, TheSessionNamesEachJobsTargetAsThePersonPickedIt) {
  // The store object is gone after this line, but the preset lives on in the backend, where the
  // session finds its name from the id in the suffix.
  const Preset phone = PresetStore().create(phoneVideo());
  const struct {
    const char* path;
    // A std::string, so that the row owns the text presetSuffix() builds.
    std::string suffix;
    const char* target;
  } cases[] = {
      {"/videos/clip.mkv", "mp4+720p", "MP4, 720p"},  // in the menu
      {"/videos/clip.mkv", "webm", "WebM"},           // in "Other Format…" only
      {"/videos/clip.mkv", "flac", "FLAC sound"},
      {"/letters/report.docx", "odt", "OpenDocument text"},
      {"/videos/clip.mkv", presetSuffix(phone.id), "Phone video"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    JobStatus status;
    status.id = "job";
    status.suffix = c.suffix;
    status.paths = {c.path};
    const auto list = Session().json({status});
    ASSERT_EQ(list.size(), 1u);
    // value() falls back to an empty string, so a missing target shows up as a mismatch and not as
    // an exception.
    EXPECT_EQ(list[0].value("target", ""), c.target);
  }
}

}  // namespace
