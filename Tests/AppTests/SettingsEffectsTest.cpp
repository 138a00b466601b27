// SPDX-License-Identifier: GPL-3.0-or-later
// What each preference changes in the engine's work, seen by independent readers (the file
// system, exiftool, vipsheader, /proc): outputs in a subfolder or a chosen folder, a taken name
// skipped or its file moved to the Trash with its trash info, sources trashed only after success,
// dates, metadata, JPEG quality, and at most one child at a time under parallel-conversions 1.
// The preferences are set through GSettings on the memory backend and the build's schemas (set by
// CTest); each task runs in a child of the built corvalin-app.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vips/vips8>

#include "AppTests/Scratch.h"
#include "CorvalinApp/Jobs/JobEngine.h"
#include "CorvalinApp/Jobs/Presets.h"
#include "CorvalinApp/Jobs/Settings.h"

namespace {

using namespace CorvalinApp;
using namespace CorvalinBase::RequestChannel;
using AppTests::exists;
using AppTests::mustRun;
using vips::VImage;

// The Trash of this test: GLib reads HOME and XDG_DATA_HOME once, so they are set before main.
// HOME in the temporary folder puts the scratch folders on the same file system as the home, so
// g_file_trash uses $XDG_DATA_HOME/Trash rather than a .Trash-UID folder at the top of /tmp.
const std::string testHome = [] {
  gchar* dir = g_dir_make_tmp("corvalin-settings-home-XXXXXX", nullptr);
  // When no folder can be made, HOME is pointed at a path that should not exist, so the tests do
  // not fall back on the person's own home and Trash.
  const std::string home = dir == nullptr ? std::string("/nonexistent") : dir;
  g_free(dir);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  return home;
}();
// Removes the temporary home at exit. Static objects of one file are destroyed in reverse order of
// construction, so this has to stay below testHome, whose string its destructor reads.
const struct HomeRemover {
  ~HomeRemover() {
    gchar* quoted = g_shell_quote(testHome.c_str());
    if (std::system(("rm -rf " + std::string(quoted)).c_str()) != 0) {
    }
    g_free(quoted);
  }
} homeRemover;

std::string trashFolder() { return testHome + "/data/Trash"; }

// Collects the engine's replies across threads. Every reply is kept, so a "done" that arrives
// before anyone waits for it is still found.
class Replies {
 public:
  void post(const Reply& reply) {
    std::lock_guard lock(mutex_);
    all_.push_back(reply);
    changed_.notify_all();
  }
  Reply waitDone(const std::string& id) {
    std::unique_lock lock(mutex_);
    // The pointer leads into the vector and holds only while the mutex is locked, since a later
    // push_back may move the elements. That is why waitDone returns a copy, made before the lock
    // is released.
    const auto found = [&]() -> const Reply* {
      for (const auto& reply : all_) {
        if (reply.id == id && reply.state == Reply::State::done) return &reply;
      }
      return nullptr;
    };
    // The predicate is checked before the first wait and after each wake-up, so an early reply
    // returns at once and a reply for another id just continues the wait.
    changed_.wait_for(lock, std::chrono::minutes(5), [&] { return found() != nullptr; });
    if (found() == nullptr) throw std::runtime_error("no done reply for " + id);
    return *found();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Reply> all_;
};

// exiftool's tags of a file, "Group:Name" → value, as an independent reader of metadata.
std::map<std::string, std::string> exifTags(const std::string& path) {
  // -G puts the group before each tag, -s prints tag names instead of descriptions, -a keeps
  // duplicates and -n leaves values unformatted.
  const std::string text = mustRun({"exiftool", "-s", "-G", "-a", "-n", path});
  std::map<std::string, std::string> tags;
  std::size_t at = 0;
  while (at < text.size()) {
    // A last line without a newline gives npos, which min turns into the text's length; the next
    // start then lies past the end and the loop stops.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // "[EXIF]          GPSLatitude                     : 48.85"
    const auto close = line.find(']');
    // The separator is searched with its spaces, so colons inside a value such as 2021:06:05
    // 04:03:02 do not split it.
    const auto colon = line.find(" : ");
    if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos) {
      continue;
    }
    std::string name = line.substr(close + 1, colon - close - 1);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    // The sample line above is stored as "EXIF:GPSLatitude" → "48.85". When a tag occurs twice in
    // one group, the later value wins.
    tags[line.substr(1, close - 1) + ":" + name] = line.substr(colon + 3);
  }
  return tags;
}

off_t sizeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// Gives each test a fresh engine, registry and pair of folders. Sources and outputs live in
// scratch and the engine's records under state, so a listing of scratch shows exactly what the
// conversions left there. Preferences belong to the process rather than to the fixture, which is
// why TearDown has to put them back.
class SettingsEffects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("settings-effects-test"), 0); }

  void SetUp() override {
    // Stops before any preference is opened: on another backend the tests would change the
    // person's own settings.
    ASSERT_STREQ(g_getenv("GSETTINGS_BACKEND"), "memory") << "run through ctest";
    settings = g_settings_new("app.corvalin.Corvalin");
    JobEngine::Options options;
    options.childExecutable = CORVALIN_APP_BINARY;
    // The parallel-conversions test expects one child at a time even though two workers are asked
    // for here.
    options.workers = 2;
    options.recordsFolder = state / "records";
    registerBuiltInConverters(registry);
    engine = std::make_unique<JobEngine>(registry, options,
                                         [this](const Reply& r) { replies.post(r); });
  }

  void TearDown() override {
    // The engine goes first, because its callback captures this fixture and posts into replies.
    engine.reset();
    GSettingsSchema* schema = nullptr;
    // g_object_get hands out a new reference to the schema, released below.
    g_object_get(settings, "settings-schema", &schema, nullptr);
    gchar** keys = g_settings_schema_list_keys(schema);
    // The memory backend can outlive a single test, so a value left set would carry over into the
    // next one.
    for (gchar** key = keys; *key != nullptr; ++key) g_settings_reset(settings, *key);
    g_strfreev(keys);
    g_settings_schema_unref(schema);
    g_object_unref(settings);
  }

  // Takes the value as GVariant text, in which strings carry their own quotes: "'skip'" is a
  // string, "true" a boolean and "95" a 32-bit integer. A failed ASSERT leaves only this helper;
  // the test is marked as failed but continues.
  void set(const char* key, const char* value) {
    GVariant* parsed = g_variant_parse(nullptr, value, nullptr, nullptr, nullptr);
    ASSERT_NE(parsed, nullptr) << value;
    ASSERT_TRUE(g_settings_set_value(settings, key, parsed)) << key << " = " << value;
  }

  Reply run(std::vector<std::string> paths, std::string suffix) {
    // A new id for each request keeps waitDone from returning the reply of an earlier run.
    const std::string id = "S-" + std::to_string(++serial);
    engine->submit(Request(id, Action::convert, std::move(paths), std::move(suffix), true));
    return replies.waitDone(id);
  }

  // A colour gradient, so encoders have detail to spend bytes on.
  std::string picture(const std::string& name, int width = 320, int height = 240) {
    // xyz gives two bands holding each pixel's x and y. Red rises with x and green with y, so x =
    // 64 in a width of 320 gives 64 * 255 / 320 = 51; blue is a sawtooth over x + y that starts
    // again at 256. The file name's suffix chooses the format written.
    VImage x = VImage::xyz(width, height);
    VImage image = (x[0] * 255.0 / width).bandjoin(x[1] * 255.0 / height)
                       .bandjoin((x[0] + x[1]) % 256)
                       .cast(VIPS_FORMAT_UCHAR)
                       .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const std::string path = scratch / name;
    image.write_to_file(path.c_str());
    return path;
  }

  AppTests::Scratch scratch;
  AppTests::Scratch state;
  GSettings* settings = nullptr;
  Registry registry;
  Replies replies;
  std::unique_ptr<JobEngine> engine;
  int serial = 0;
};

TEST_F(SettingsEffects, OutputLocationPutsOutputsBesideInASubfolderOrInTheChosenFolder) {
  AppTests::Scratch chosen;
  const auto png = picture("beach.png");
  struct Case {
    const char* location;
    const char* subfolder;
    std::string expected;
  } const cases[] = {
      {"'beside-source'", "'Converted'", scratch / "beach.jpg"},
      {"'subfolder'", "'Converted'", scratch / "Converted/beach.jpg"},
      {"'subfolder'", "'Für später'", scratch / "Für später/beach.jpg"},
      {"'folder'", "'Converted'", chosen / "beach.jpg"},
  };
  set("output-folder", ("'" + chosen.path() + "'").c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.location) + " " + c.subfolder);
    set("output-location", c.location);
    set("output-subfolder", c.subfolder);
    const auto reply = run({png}, "jpg");
    ASSERT_EQ(reply.items.at(0).status, Status::converted) << reply.items[0].message;
    EXPECT_EQ(reply.items[0].outputs, std::vector<std::string>{c.expected});
    EXPECT_EQ(mustRun({"vipsheader", "-f", "vips-loader", c.expected}), "jpegload\n");
    // Frees the name for the next row; two rows use the same subfolder name only in different
    // locations, but the listing below also relies on the outputs being gone while the subfolders
    // stay.
    ASSERT_EQ(unlink(c.expected.c_str()), 0);
  }
  // Nothing else was left anywhere: no staging folder, no stray output.
  EXPECT_EQ(AppTests::listing(scratch.path()),
            (std::vector<std::string>{"Converted", "Für später", "beach.png"}));
  EXPECT_TRUE(AppTests::listing(chosen.path()).empty());
}

TEST_F(SettingsEffects, AnUnusableDestinationFailsTheItemAndMakesNothing) {
  const auto png = picture("beach.png");
  AppTests::writeText(scratch / "Converted", "a file, not a folder");
  // The link points at the state folder, so the last check of this test would also reveal anything
  // written through it.
  ASSERT_EQ(symlink(state.path().c_str(), (scratch / "Linked").c_str()), 0);
  struct Case {
    const char* location;
    const char* value;  // of output-subfolder or output-folder
    const char* reason;
  } const cases[] = {
      {"'subfolder'", "'Converted'", "subfolder"},  // a file of that name
      {"'subfolder'", "'Linked'", "subfolder"},     // a link: it could lead anywhere
      {"'subfolder'", "'a/b'", "subfolder"},
      {"'folder'", "'/nonexistent/corvalin'", "folder"},
      {"'folder'", "'relative/path'", "folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.location) + " " + c.value);
    set("output-location", c.location);
    set(std::string(c.location) == "'subfolder'" ? "output-subfolder" : "output-folder", c.value);
    const auto reply = run({png}, "jpg");
    EXPECT_EQ(reply.items.at(0).status, Status::failed);
    // Only a word of the message is compared, enough to tell which of the two settings was
    // refused.
    EXPECT_NE(reply.items[0].message.find(c.reason), std::string::npos) << reply.items[0].message;
  }
  EXPECT_EQ(AppTests::listing(scratch.path()),
            (std::vector<std::string>{"Converted", "Linked", "beach.png"}));
  EXPECT_TRUE(AppTests::listing(state.path()).empty()) << "no staging folder was even recorded";
}

TEST_F(SettingsEffects, CollisionPolicyRenamesSkipsOrTrashesTheEarlierFile) {
  const auto png = picture("beach.png");
  const std::string taken = scratch / "beach.jpg";
  struct Case {
    const char* policy;
    Status status;
    std::vector<std::string> names;  // the folder afterwards
    bool earlierInPlace;             // the earlier file still at its name
    bool earlierInTrash;
  } const cases[] = {
      {"'rename'", Status::converted, {"beach 2.jpg", "beach.jpg", "beach.png"}, true, false},
      {"'skip'", Status::notConverted, {"beach.jpg", "beach.png"}, true, false},
      {"'replace'", Status::converted, {"beach.jpg", "beach.png"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    // Every row has to start alike: a beach.jpg already in the Trash would make the next one
    // arrive under another name, and a leftover "beach 2.jpg" would upset the listing.
    mustRun({"rm", "-rf", trashFolder(), scratch / "beach 2.jpg"});
    // The marker text tells the earlier file from a new JPEG at the same name, and writing it
    // again undoes what the previous row did.
    AppTests::writeText(taken, "the earlier file");
    set("collision-policy", c.policy);
    const auto reply = run({png}, "jpg");
    EXPECT_EQ(reply.items.at(0).status, c.status) << reply.items[0].message;
    EXPECT_EQ(AppTests::listing(scratch.path()), c.names);
    // Compares two truths: the marker must still be there for rename and skip, and must be gone
    // for replace.
    EXPECT_EQ(AppTests::readText(taken) == "the earlier file", c.earlierInPlace);
    if (std::string(c.policy) == "'skip'") {
      EXPECT_TRUE(reply.items[0].outputs.empty());
      EXPECT_NE(reply.items[0].message.find("“beach.jpg” is there already"), std::string::npos)
          << reply.items[0].message;
    } else {
      EXPECT_EQ(reply.items[0].outputs.size(), 1u);
    }
    // The Trash as freedesktop.org lays it out, read without GIO.
    const std::string trashed = trashFolder() + "/files/beach.jpg";
    EXPECT_EQ(exists(trashed), c.earlierInTrash);
    if (c.earlierInTrash) {
      EXPECT_EQ(AppTests::readText(trashed), "the earlier file");
      const std::string info = AppTests::readText(trashFolder() + "/info/beach.jpg.trashinfo");
      EXPECT_NE(info.find("[Trash Info]"), std::string::npos);
      // Trash info files store the path percent-encoded. The plain comparison works because the
      // scratch path and beach.jpg hold no characters that need it, as long as the temporary
      // folder's path has none either.
      EXPECT_NE(info.find("Path=" + taken), std::string::npos) << info;
      EXPECT_NE(info.find("DeletionDate="), std::string::npos);
      EXPECT_EQ(mustRun({"vipsheader", "-f", "vips-loader", taken}), "jpegload\n");
      EXPECT_NE(reply.items[0].message.find("went to the Trash"), std::string::npos);
    }
  }
}

TEST_F(SettingsEffects, TrashSourceOnlyAfterEveryOutputIsInPlace) {
  set("after-success", "'trash-source'");
  const auto png = picture("beach.png");
  const auto reply = run({png}, "jpg");
  ASSERT_EQ(reply.items.at(0).status, Status::converted) << reply.items[0].message;
  EXPECT_FALSE(exists(png));
  EXPECT_EQ(mustRun({"vipsheader", "-f", "vips-loader", scratch / "beach.jpg"}), "jpegload\n");
  EXPECT_TRUE(exists(trashFolder() + "/files/beach.png"));
  EXPECT_TRUE(exists(trashFolder() + "/info/beach.png.trashinfo"));

  // A failed conversion and a skipped output keep their source.
  AppTests::writeText(scratch / "broken.png", "not a picture");
  EXPECT_EQ(run({scratch / "broken.png"}, "jpg").items.at(0).status, Status::failed);
  EXPECT_TRUE(exists(scratch / "broken.png"));
  // The first source is in the Trash by now, so it is drawn again. The beach.jpg of the first run
  // still holds the output name, which is what makes the skip policy apply here.
  const auto again = picture("beach.png");
  set("collision-policy", "'skip'");
  EXPECT_EQ(run({again}, "jpg").items.at(0).status, Status::notConverted);
  EXPECT_TRUE(exists(again));
}

TEST_F(SettingsEffects, KeepDatesGivesOutputsTheSourceDateOrTheirOwn) {
  const auto png = picture("old.png");
  // The pair holds the access time and the modification time; only the latter is compared below.
  const struct timespec times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, png.c_str(), times, 0), 0);
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    set("keep-dates", keep ? "true" : "false");
    const auto reply = run({png}, "jpg");
    ASSERT_EQ(reply.items.at(0).status, Status::converted) << reply.items[0].message;
    struct stat status {};
    ASSERT_EQ(stat(reply.items[0].outputs.at(0).c_str(), &status), 0);
    // Works in both directions: with keep-dates on the time must equal the source's, and with it
    // off it must differ.
    EXPECT_EQ(status.st_mtime == 978307200, keep);
    ASSERT_EQ(unlink(reply.items[0].outputs[0].c_str()), 0);
  }
}

TEST_F(SettingsEffects, MetadataKeepsStripsTheLocationOrStripsAll) {
  const auto source = picture("trip.jpg");
  mustRun({"exiftool", "-q", "-overwrite_original", "-GPSLatitude=48.8584", "-GPSLatitudeRef=N",
           "-GPSLongitude=2.2945", "-GPSLongitudeRef=E", "-DateTimeOriginal=2021:06:05 04:03:02",
           "-Artist=someone", "-XMP-dc:Creator=someone", source});
  // Makes sure exiftool really wrote the position; otherwise the rows that expect it gone would
  // pass without proving anything.
  ASSERT_EQ(exifTags(source).count("EXIF:GPSLatitude"), 1u);
  struct Case {
    const char* metadata;
    const char* suffix;
    bool location;
    bool date;
  } const cases[] = {
      {"'keep'", "jpg", true, true},
      {"'strip-location'", "jpg", false, true},
      {"'strip-location'", "webp", false, true},
      {"'strip-all'", "jpg", false, false},
      {"'keep'", "jpg+web", false, false},  // the web's own rule
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.metadata) + " " + c.suffix);
    set("metadata", c.metadata);
    const auto reply = run({source}, c.suffix);
    ASSERT_EQ(reply.items.at(0).status, Status::converted) << reply.items[0].message;
    // The path comes from the reply because the source itself already holds the name trip.jpg.
    const std::string& out = reply.items[0].outputs.at(0);
    const auto tags = exifTags(out);
    bool gps = false;
    // Looks for GPS in any tag of any group, so a position that survived only in XMP or in a
    // composite tag is caught as well.
    for (const auto& [name, value] : tags) gps = gps || name.find("GPS") != std::string::npos;
    EXPECT_EQ(gps, c.location);
    EXPECT_EQ(tags.count("EXIF:DateTimeOriginal") == 1, c.date);
    if (c.date) {
      EXPECT_EQ(tags.at("EXIF:DateTimeOriginal"), "2021:06:05 04:03:02");
    }
    // Only the first row, 'keep' with a plain jpg, satisfies both conditions. Stripping the
    // location is thus expected to remove the XMP creator too, and so is the web target even under
    // 'keep'.
    EXPECT_EQ(tags.count("XMP:Creator") == 1, std::string(c.metadata) == "'keep'" && c.location);
    ASSERT_EQ(unlink(out.c_str()), 0);
  }
}

TEST_F(SettingsEffects, LowerQualityGivesSmallerFilesAndWebMaxSizeBoundsTheWebPicture) {
  const auto png = picture("detail.png", 640, 480);
  std::map<std::string, off_t> sizes;
  for (const char* quality : {"95", "30"}) {
    set("jpeg-quality", quality);
    set("webp-quality", quality);
    for (const char* suffix : {"jpg", "webp"}) {
      const auto reply = run({png}, suffix);
      ASSERT_EQ(reply.items.at(0).status, Status::converted) << reply.items[0].message;
      // The keys join suffix and quality, as in "jpg95" and "webp30".
      sizes[std::string(suffix) + quality] = sizeOf(reply.items[0].outputs.at(0));
      ASSERT_EQ(unlink(reply.items[0].outputs[0].c_str()), 0);
    }
  }
  EXPECT_LT(sizes["jpg30"], sizes["jpg95"]);
  EXPECT_LT(sizes["webp30"], sizes["webp95"]);

  set("web-max-size", "200");
  const auto reply = run({png}, "jpg+web");
  ASSERT_EQ(reply.items.at(0).status, Status::converted) << reply.items[0].message;
  // The limit applies to the longer side and the shape is kept: 640 by 480 becomes 200 by 480 *
  // 200 / 640 = 150.
  EXPECT_EQ(mustRun({"vipsheader", "-f", "width", reply.items[0].outputs.at(0)}), "200\n");
  EXPECT_EQ(mustRun({"vipsheader", "-f", "height", reply.items[0].outputs[0]}), "150\n");
}

// The children of this test's engine: processes below this one named corvalin-app, except the
// warm launcher (a direct child that only forks).
int conversionChildren() {
  const std::string self = std::to_string(getpid());
  // One snapshot of all processes is taken first, so that ancestors can be looked up by pid
  // afterwards.
  std::map<std::string, std::pair<std::string, std::string>> procs;  // pid → (ppid, comm)
  for (const auto& pid : AppTests::listing("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    // A process may end between the listing and this read; it is then simply left out.
    if (!std::getline(in, line)) continue;
    const auto open = line.find('(');
    // The command name stands in parentheses and may contain a closing one itself, so the last one
    // on the line marks its end.
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    // For "4242 (corvalin-app) S 4200 ..." the name is corvalin-app and the rest begins at 4200,
    // the parent's pid. The length check above guarantees that this start lies within the line.
    std::string rest = line.substr(close + 4);  // past ") S "
    procs[pid] = {rest.substr(0, rest.find(' ')), comm};
  }
  int count = 0;
  for (const auto& [pid, entry] : procs) {
    // A direct child is passed over here as the launcher; the processes counted are those further
    // down.
    if (entry.second != "corvalin-app" || entry.first == self) continue;
    bool mine = false;
    std::string up = entry.first;
    // Climbs from parent to parent until it meets this process or one that the snapshot lacks. The
    // limit of 8 steps ends the climb even if pids changed hands while the snapshot was taken and
    // the links form a loop.
    for (int depth = 0; depth < 8 && !mine && procs.contains(up); ++depth) {
      mine = up == self;
      up = procs[up].first;
    }
    // The loop moves up before it tests again, so the last ancestor reached still has to be
    // compared.
    mine = mine || up == self;
    if (mine) ++count;
  }
  return count;
}

TEST_F(SettingsEffects, ParallelConversionsOneNeverRunsTwoChildrenAtOnce) {
  set("parallel-conversions", "1");
  std::vector<std::string> pictures;
  // Large pictures keep each child alive long enough for a watcher that looks every 2 ms or so.
  for (int i = 0; i < 5; ++i) pictures.push_back(picture("big" + std::to_string(i) + ".png", 2400, 1800));
  std::atomic<bool> done{false};
  // A plain int is enough: only the watcher writes it while it runs, and the test reads it after
  // join().
  int most = 0;
  std::thread watcher([&] {
    while (!done) {
      most = std::max(most, conversionChildren());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto reply = run(pictures, "webp");
  done = true;
  watcher.join();
  for (const auto& item : reply.items) EXPECT_EQ(item.status, Status::converted) << item.message;
  // Exactly 1 is required, because 0 would mean that the watcher never caught a child and the
  // limit went untested.
  EXPECT_EQ(most, 1) << "at most one child at a time, and the watcher saw it";
}

TEST_F(SettingsEffects, APresetConvertsToItsTargetWithItsOwnSettings) {
  PresetStore store;
  Preset small;
  small.name = "Small web pictures";
  small.target = "jpg+web";
  // The source is 320 pixels wide, so a width of 100 can only come from the preset's own limit.
  small.webMaxSize = 100;
  const Preset stored = store.create(small);
  const auto png = picture("beach.png");
  const auto reply = run({png}, presetSuffix(stored.id));
  ASSERT_EQ(reply.items.at(0).status, Status::converted) << reply.items[0].message;
  EXPECT_EQ(reply.items[0].outputs, std::vector<std::string>{scratch / "beach (web).jpg"});
  EXPECT_EQ(mustRun({"vipsheader", "-f", "width", scratch / "beach (web).jpg"}), "100\n");

  // An id that no preset has must fail the item and name the id, not fall back to some other
  // format.
  const auto unknown = run({png}, "preset:nothing-here");
  EXPECT_EQ(unknown.items.at(0).status, Status::failed);
  EXPECT_NE(unknown.items[0].message.find("“nothing-here”"), std::string::npos);
  store.remove(stored.id);
}

// A preference changed while a job waits does not reach that job.
TEST_F(SettingsEffects, ASettingChangedAfterAcceptanceAppliesToTheNextJob) {
  const auto png = picture("beach.png");
  set("output-location", "'subfolder'");
  // Submitted directly, because run() would wait for the end of the job before the preference
  // could be changed. The subfolder in the first reply then shows that the job kept the value it
  // was accepted with.
  engine->submit(Request("first", Action::convert, {png}, std::string("jpg"), true));
  set("output-location", "'beside-source'");
  const auto first = replies.waitDone("first");
  EXPECT_EQ(first.items.at(0).outputs, std::vector<std::string>{scratch / "Converted/beach.jpg"});
  const auto second = run({png}, "jpg");
  EXPECT_EQ(second.items.at(0).outputs, std::vector<std::string>{scratch / "beach.jpg"});
}

}  // namespace
