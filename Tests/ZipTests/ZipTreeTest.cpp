// SPDX-License-Identifier: GPL-3.0-or-later
// Trees into containers: the walk's two ways with links (stored as links, or taken for what they
// point to), what it leaves out, link entries as python3's zipfile and unzip read them, and the
// permission bits and modification times each entry keeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "CorvalinBase/ZipArchive.h"
#include "CorvalinBase/ZipTree.h"
#include "support/Command.h"

namespace {

using namespace CorvalinBase;
namespace fs = std::filesystem;

using CorvalinTest::Ran;
using CorvalinTest::quote;

// What the command printed, errors included.
Ran run(const std::string& command) { return CorvalinTest::run(command, true); }

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// python3's zipfile on each entry: name, system that made it, kind by mode, permission bits, and
// a link's text.
constexpr const char* describe =
    "/usr/bin/python3 -c 'import stat, sys, zipfile\n"
    "z = zipfile.ZipFile(sys.argv[1])\n"
    "for i in z.infolist():\n"
    "    m = i.external_attr >> 16\n"
    "    k = \"link\" if stat.S_ISLNK(m) else \"folder\" if stat.S_ISDIR(m) else \"file\"\n"
    "    t = z.read(i).decode() if k == \"link\" else \"\"\n"
    "    print(i.filename, i.create_system, k, oct(stat.S_IMODE(m)), t, sep=\"|\")' ";

class ZipTreeTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("corvalin-zip-tree-" + newUUIDText());
    fs::create_directories(root_ / "tree" / "sub");
    writeText(root_ / "tree" / "sub" / "a.txt", "alpha");
    writeText(root_ / "outside.txt", "not in the tree");
    fs::create_symlink("sub/a.txt", root_ / "tree" / "file link");
    fs::create_symlink("../outside.txt", root_ / "tree" / "out link");
    fs::create_symlink("sub", root_ / "tree" / "folder link");
    fs::create_symlink("gone", root_ / "tree" / "dangling");
    ASSERT_EQ(::mkfifo((root_ / "tree" / "pipe").c_str(), 0644), 0);
    // Whatever the umask: the modes the entries are expected to keep.
    for (const auto& folder : {root_ / "tree", root_ / "tree" / "sub"}) {
      fs::permissions(folder, fs::perms(0755));
    }
    fs::permissions(root_ / "tree" / "sub" / "a.txt", fs::perms(0644));
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

std::string summary(const ZipTree::Listing& listing) {
  std::string text;
  for (const auto& item : listing.items) {
    text += item.kind == ZipTree::Item::Kind::folder ? "d " : item.kind == ZipTree::Item::Kind::link ? "l " : "f ";
    text += item.name;
    if (item.kind == ZipTree::Item::Kind::link) text += " -> " + item.target;
    if (item.kind == ZipTree::Item::Kind::file) text += " " + std::to_string(item.size);
    text += "\n";
  }
  return text + "left out " + std::to_string(listing.leftOut);
}

TEST_F(ZipTreeTest, TheWalkStoresOrFollowsLinksAndNeverLeavesTheTree) {
  struct Case {
    const char* what;
    ZipTree::Links links;
    std::string expected;
  } const cases[] = {
      {"stored", ZipTree::Links::store,
       "d tree\nl tree/dangling -> gone\nl tree/file link -> sub/a.txt\n"
       "l tree/folder link -> sub\nl tree/out link -> ../outside.txt\nd tree/sub\n"
       "f tree/sub/a.txt 5\nleft out 1"},
      // Followed, a link counts as its file; a linked folder is not entered, a dangling link and
      // the FIFO are left out.
      {"followed", ZipTree::Links::follow,
       "d tree\nf tree/file link 5\nf tree/out link 15\nd tree/sub\nf tree/sub/a.txt 5\n"
       "left out 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ZipTree::Listing listing;
    ZipTree::walk(listing, (root_ / "tree").string(), "tree", {c.links, {}, SIZE_MAX});
    EXPECT_EQ(summary(listing), c.expected);
  }
  // A link to a folder named itself is entered when links are followed, stored when not.
  ZipTree::Listing followed;
  ZipTree::walk(followed, (root_ / "tree" / "folder link").string(), "folder link");
  EXPECT_EQ(summary(followed), "d folder link\nf folder link/a.txt 5\nleft out 0");
  ZipTree::Listing stored;
  ZipTree::walk(stored, (root_ / "tree" / "folder link").string(), "folder link",
                {ZipTree::Links::store, {}, SIZE_MAX});
  EXPECT_EQ(summary(stored), "l folder link -> sub\nleft out 0");
  // The walk stops once past its limit.
  ZipTree::Listing limited;
  ZipTree::walk(limited, (root_ / "tree").string(), "tree", {ZipTree::Links::store, {}, 2});
  EXPECT_EQ(limited.items.size(), 3u);
}

TEST_F(ZipTreeTest, LinkEntriesAreRecreatedAsLinksByOtherTools) {
  ZipTree::Listing listing;
  ZipTree::walk(listing, (root_ / "tree").string(), "tree", {ZipTree::Links::store, {}, SIZE_MAX});
  // Written both ways: in memory, and streamed into a file.
  ZipWriter inMemory;
  ZipTree::write(inMemory, listing.items);
  const ByteBuffer bytes = inMemory.finish();
  std::ofstream(root_ / "memory.zip", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  {
    FileHandle file = FileHandle::open((root_ / "file.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(file);
    ZipWriter streamed(file, "file.zip");
    std::uint64_t reported = 0;
    ZipTree::write(streamed, listing.items, {true, 0, [&](std::uint64_t done) { reported = done; }});
    streamed.close();
    EXPECT_EQ(reported, 5u);
  }
  for (const char* name : {"memory.zip", "file.zip"}) {
    SCOPED_TRACE(name);
    const fs::path zip = root_ / name;
    const Ran described = run(describe + ("'" + zip.string() + "'"));
    ASSERT_EQ(described.status, 0) << described.out;
    EXPECT_EQ(described.out,
              "tree/|3|folder|0o755|\n"
              "tree/dangling|3|link|0o777|gone\n"
              "tree/file link|3|link|0o777|sub/a.txt\n"
              "tree/folder link|3|link|0o777|sub\n"
              "tree/out link|3|link|0o777|../outside.txt\n"
              "tree/sub/|3|folder|0o755|\n"
              "tree/sub/a.txt|3|file|0o644|\n");
    EXPECT_NE(run("unzip -Z '" + zip.string() + "'").out.find("lrwxrwxrwx"), std::string::npos);
    EXPECT_EQ(run("unzip -tqq '" + zip.string() + "'").status, 0);
    // Our reader sees the link's text as the entry's content.
    EXPECT_EQ(ZipReader(zip).contents("tree/out link"), ByteBuffer({'.', '.', '/', 'o', 'u', 't', 's', 'i', 'd', 'e', '.', 't', 'x', 't'}));

    const fs::path out = root_ / (std::string("out-") + name);
    fs::create_directories(out);
    ASSERT_EQ(run("unzip -q '" + zip.string() + "' -d '" + out.string() + "'").status, 0);
    EXPECT_TRUE(fs::is_symlink(out / "tree" / "out link"));
    EXPECT_EQ(fs::read_symlink(out / "tree" / "out link"), "../outside.txt");
    EXPECT_EQ(fs::read_symlink(out / "tree" / "folder link"), "sub");
    EXPECT_EQ(fs::read_symlink(out / "tree" / "dangling"), "gone");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "tree" / "sub" / "a.txt")));
  }
}

// Each file and folder keeps its permission bits, as zip -r keeps them (compared entry by entry
// with python3's zipfile), whichever way the writer takes the file: read ahead, or streamed for
// being large and incompressible. unzip recreates them: the script runs.
TEST_F(ZipTreeTest, PermissionBitsAreKeptAsZipKeepsThem) {
  const fs::path tree = root_ / "modes";
  fs::create_directories(tree / "private");
  writeText(tree / "run.sh", "#!/bin/sh\necho ran\n");
  writeText(tree / "secret.txt", "only mine");
  writeText(tree / "read-only.txt", "look, do not touch");
  writeText(tree / "private" / "tool", "#!/bin/sh\n");
  {
    // Past the read-ahead limits and incompressible: streamed by the writer itself.
    std::ofstream big(tree / "big.bin", std::ios::binary);
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < (std::size_t{17} << 20) / 8; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      big.write(reinterpret_cast<const char*>(&x), 8);
    }
  }
  const struct {
    const char* path;
    unsigned mode;
  } modes[] = {{"", 0755},          {"run.sh", 0755},       {"secret.txt", 0600},
               {"read-only.txt", 0444}, {"private", 0700}, {"private/tool", 0750},
               {"big.bin", 0775}};
  for (const auto& m : modes) fs::permissions(tree / m.path, fs::perms(m.mode));

  ZipTree::Listing listing;
  ZipTree::walk(listing, tree.string(), "modes");
  ZipWriter inMemory;
  ZipTree::write(inMemory, listing.items);
  const ByteBuffer bytes = inMemory.finish();
  std::ofstream(root_ / "modes-memory.zip", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  {
    FileHandle file =
        FileHandle::open((root_ / "modes-file.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(file);
    ZipWriter streamed(file, "modes-file.zip");
    ZipTree::write(streamed, listing.items);
    streamed.close();
  }
  // zip's own container of the same tree, entries in the same (byte) order.
  const Ran zipped = run("cd '" + root_.string() + "' && zip -q -r modes-zip.zip modes");
  ASSERT_EQ(zipped.status, 0) << zipped.out;
  const Ran theirs = run(describe + ("'" + (root_ / "modes-zip.zip").string() + "' | sort"));
  ASSERT_EQ(theirs.status, 0) << theirs.out;
  EXPECT_EQ(theirs.out,
            "modes/big.bin|3|file|0o775|\n"
            "modes/private/tool|3|file|0o750|\n"
            "modes/private/|3|folder|0o700|\n"
            "modes/read-only.txt|3|file|0o444|\n"
            "modes/run.sh|3|file|0o755|\n"
            "modes/secret.txt|3|file|0o600|\n"
            "modes/|3|folder|0o755|\n");
  for (const char* name : {"modes-memory.zip", "modes-file.zip"}) {
    SCOPED_TRACE(name);
    const fs::path zip = root_ / name;
    const Ran ours = run(describe + ("'" + zip.string() + "' | sort"));
    ASSERT_EQ(ours.status, 0) << ours.out;
    EXPECT_EQ(ours.out, theirs.out);
    EXPECT_NE(run("unzip -Z '" + zip.string() + "'").out.find("-rwxr-xr-x  3.0 unx"),
              std::string::npos);

    const fs::path out = root_ / (std::string("out-") + name);
    fs::create_directories(out);
    ASSERT_EQ(run("unzip -q '" + zip.string() + "' -d '" + out.string() + "'").status, 0);
    for (const auto& m : modes) {
      SCOPED_TRACE(m.path);
      EXPECT_EQ(static_cast<unsigned>(fs::status(out / "modes" / m.path).permissions()), m.mode);
    }
    const Ran ran = run("'" + (out / "modes" / "run.sh").string() + "'");
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "ran\n");
  }
}

// Each entry keeps its file's modification time as zip -r -y keeps it: python3's zipfile reads the
// DOS fields (local time, even seconds, clamped to 1980–2107), unzip -Z -T the extended timestamp
// to the second, in both writers, streamed files included.
TEST_F(ZipTreeTest, ModificationTimesAreKeptAsZipKeepsThem) {
  // A zone away from UTC, for the writer and for every tool: local time is what the fields hold.
  const char* zone = std::getenv("TZ");
  const std::string savedZone = zone != nullptr ? zone : "";
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  const fs::path tree = root_ / "times";
  fs::create_directories(tree / "sub");
  for (const char* name : {"odd.txt", "even.txt", "1975.txt", "1960.txt", "2100.txt"}) {
    writeText(tree / name, name);
  }
  {
    // Past the read-ahead limits and incompressible: streamed by the writer itself.
    std::ofstream big(tree / "sub" / "big.bin", std::ios::binary);
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < (std::size_t{17} << 20) / 8; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      big.write(reinterpret_cast<const char*>(&x), 8);
    }
  }
  fs::create_symlink("odd.txt", tree / "link");
  const struct {
    const char* path;
    const char* touched;   // local time
    const char* python;    // zipfile's date_time
    const char* unzip;     // unzip -Z -T
  } times[] = {
      {"odd.txt", "2021-06-15 13:45:27", "2021-06-15 13:45:28", "20210615.134527"},
      {"even.txt", "2001-09-09 01:46:40", "2001-09-09 01:46:40", "20010909.014640"},
      {"1975.txt", "1975-03-01 10:00:00", "1980-01-01 00:00:00", "19750301.100000"},
      {"1960.txt", "1960-01-01 00:00:00", "1980-01-01 00:00:00", "19800101.000000"},
      {"2100.txt", "2100-01-01 12:00:00", "2100-01-01 12:00:00", "21000101.120000"},
      {"sub/big.bin", "2015-05-05 05:05:05", "2015-05-05 05:05:06", "20150505.050505"},
      {"link", "2019-01-02 03:04:05", "2019-01-02 03:04:06", "20190102.030405"},
      {"sub", "2020-02-02 02:02:02", "2020-02-02 02:02:02", "20200202.020202"},
      {"", "2022-12-31 23:59:59", "2023-01-01 00:00:00", "20221231.235959"},
  };
  for (const auto& t : times) {
    const Ran touched =
        run("touch -h -d '" + std::string(t.touched) + "' '" + (tree / t.path).string() + "'");
    ASSERT_EQ(touched.status, 0) << touched.out;
  }

  ZipTree::WalkOptions storeLinks;
  storeLinks.links = ZipTree::Links::store;
  ZipTree::Listing listing;
  ZipTree::walk(listing, tree.string(), "times", storeLinks);
  ZipWriter inMemory;
  ZipTree::write(inMemory, listing.items);
  const ByteBuffer bytes = inMemory.finish();
  std::ofstream(root_ / "times-memory.zip", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  {
    FileHandle file =
        FileHandle::open((root_ / "times-file.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(file);
    ZipWriter streamed(file, "times-file.zip");
    ZipTree::write(streamed, listing.items);
    streamed.close();
  }
  const Ran zipped = run("cd '" + root_.string() + "' && zip -q -r -y times-zip.zip times");
  ASSERT_EQ(zipped.status, 0) << zipped.out;

  const auto python = [](const fs::path& zip) {
    return run("/usr/bin/python3 -c 'import sys, zipfile\n"
               "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
               "    print(i.filename.rstrip(\"/\"), \"%04d-%02d-%02d %02d:%02d:%02d\" % i.date_time)' '" +
               zip.string() + "' | sort")
        .out;
  };
  const auto unzip = [](const fs::path& zip) {
    return run("unzip -Z -T '" + zip.string() +
               "' | awk '$8 ~ /^times/ {sub(\"/$\", \"\", $8); print $8, $7}' | sort")
        .out;
  };
  std::vector<std::string> pythonLines, unzipLines;
  for (const auto& t : times) {
    const std::string name = std::string("times") + (*t.path != 0 ? "/" : "") + t.path;
    pythonLines.push_back(name + " " + t.python);
    unzipLines.push_back(name + " " + t.unzip);
  }
  std::sort(pythonLines.begin(), pythonLines.end());
  std::sort(unzipLines.begin(), unzipLines.end());
  std::string expectedPython, expectedUnzip;
  for (const auto& line : pythonLines) expectedPython += line + "\n";
  for (const auto& line : unzipLines) expectedUnzip += line + "\n";

  EXPECT_EQ(python(root_ / "times-zip.zip"), expectedPython) << "zip -r itself";
  EXPECT_EQ(unzip(root_ / "times-zip.zip"), expectedUnzip) << "zip -r itself";
  for (const char* name : {"times-memory.zip", "times-file.zip"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(python(root_ / name), expectedPython);
    EXPECT_EQ(unzip(root_ / name), expectedUnzip);
    EXPECT_EQ(run("unzip -tqq '" + (root_ / name).string() + "'").status, 0);
  }
  if (savedZone.empty()) {
    unsetenv("TZ");
  } else {
    setenv("TZ", savedZone.c_str(), 1);
  }
  tzset();
}

}  // namespace
