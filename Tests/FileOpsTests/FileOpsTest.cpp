// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <system_error>

#include "CorvalinBase/FileOps.h"
#include "FileOpsTests/TestFolder.h"

using namespace CorvalinBase;
using namespace FileOpsTesting;

namespace {

// Both file systems of this machine: the disk (ext4 or overlay) and memory (tmpfs).
std::vector<std::string> fileSystems() {
  std::vector<std::string> bases{""};
  // /dev/shm joins the list only where it is writable, so on a machine without it the loops over
  // file systems run once, with the first entry alone, and still pass.
  if (::access("/dev/shm", W_OK) == 0) bases.push_back("/dev/shm");
  return bases;
}

// Takes the code and a piece of the message instead of the whole text, because a message can hold
// parts that differ on each run, such as the unique name of a temporary. An exception of another
// type is not caught here and reaches the test framework, which fails the test.
template <typename Body>
void expectSystemError(int code, const std::string& containing, Body&& body) {
  try {
    body();
    ADD_FAILURE() << "no error; expected errno " << code;
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), code) << error.what();
    EXPECT_NE(std::string(error.what()).find(containing), std::string::npos) << error.what();
  }
}

// The whole error is compared through its own equality, so the right type with the wrong operation
// or code still fails. The expected error must therefore name exactly the path that FileOps
// blames, which for two-path calls can be either one.
template <typename Body>
void expectFileOpsError(const FileOps::Error& expected, Body&& body) {
  try {
    body();
    ADD_FAILURE() << "no error; expected " << expected.what();
  } catch (const FileOps::Error& error) {
    EXPECT_EQ(error, expected) << error.what();
  }
}

// The argument reaches the script as sys.argv[1]. Both texts are quoted for the shell, so scripts
// may hold quotes and line breaks. The output keeps the line end that print adds: callers either
// trim it or read it through a stream that skips white space.
std::string python(const std::string& script, const std::string& argument) {
  return run("/usr/bin/python3 -c " + shellQuoted(script) + " " + shellQuoted(argument));
}

// Only the end is cut, so leading blanks stay. The test for empty text must come first, since
// back() on an empty string is undefined; text made of nothing but blanks and line ends comes back
// empty.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// An independent reading of the tree-hash stream, written from its description.
constexpr const char* treeOracle = R"PY(
import hashlib, os, stat, sys, unicodedata
root = os.fsencode(sys.argv[1])
paths = []
for folder, folders, files in os.walk(root, followlinks=False):
    rel = os.path.relpath(folder, root)
    for name in folders + files:
        paths.append(name if rel == b'.' else rel + b'/' + name)
def key(p):
    try:
        return (unicodedata.normalize('NFC', p.decode('utf-8')).encode('utf-8'), p)
    except UnicodeDecodeError:
        return (p, p)
paths.sort(key=key)
h = hashlib.sha256(b'corvalin-tree-1\0')
for p in paths:
    full = root + b'/' + p
    st = os.lstat(full)
    h.update(p + b'\0')
    if stat.S_ISDIR(st.st_mode):
        h.update(b'd\0')
    elif stat.S_ISLNK(st.st_mode):
        h.update(b'l\0' + os.readlink(full) + b'\0')
    elif stat.S_ISREG(st.st_mode):
        h.update(b'f%d\0' % st.st_size)
        h.update(open(full, 'rb').read())
    else:
        h.update(b'f0\0')
print(h.hexdigest())
)PY";

}  // namespace

// ---- Error and Identity ----

TEST(FileOpsError, DescriptionIsOperationPathAndSystemMessage) {
  struct Case {
    FileOps::Error error;
    const char* text;
  } cases[] = {
      {{"lstat", "/Users/a/in.docx", ENOENT},
       "lstat failed for /Users/a/in.docx: No such file or directory"},
      {{"rename", "/Users/a/out.pdf", EEXIST}, "rename failed for /Users/a/out.pdf: File exists"},
      {{"fsync", "/x", EIO}, "fsync failed for /x: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(c.error.what(), c.text);
  }
  // The other tests compare caught errors with ones they build themselves, so equality has to go
  // by value. Changing just the code (2 to 3) or just the operation (swap to open) must make two
  // errors differ.
  EXPECT_EQ(FileOps::Error("swap", "/a", 2), FileOps::Error("swap", "/a", 2));
  EXPECT_FALSE(FileOps::Error("swap", "/a", 2) == FileOps::Error("swap", "/a", 3));
  EXPECT_FALSE(FileOps::Error("swap", "/a", 2) == FileOps::Error("open", "/a", 2));
}

TEST(Identity, MatchesTheStatusOfTheEntryItself) {
  TestFolder folder;
  const std::string file = folder / "file.txt";
  writeFile(file, "hello, world");
  ASSERT_EQ(::symlink("missing-target", (folder / "dangling").c_str()), 0);
  // os.lstat gives a second reading that does not follow links: the dangling link reports its own
  // inode and a size of 14, the length of "missing-target". Floor division keeps the nanoseconds
  // between 0 and 999999999 even before 1970: -1 ns becomes second -1 and nanosecond 999999999.
  const char* script =
      "import os, sys\n"
      "s = os.lstat(sys.argv[1])\n"
      "print(s.st_dev, s.st_ino, s.st_size, s.st_mtime_ns // 10**9, s.st_mtime_ns % 10**9)\n";
  for (const std::string& path : {file, folder / "dangling", folder.path()}) {
    SCOPED_TRACE(path);
    const FileOps::Identity id = FileOps::identity(path);
    std::istringstream expected(python(script, path));
    std::uint64_t device, inode;
    std::int64_t size, seconds, nanoseconds;
    // The order of these reads must match the order in which the script prints its five numbers.
    expected >> device >> inode >> size >> seconds >> nanoseconds;
    EXPECT_EQ(id.device, device);
    EXPECT_EQ(id.inode, inode);
    EXPECT_EQ(id.size, size);
    EXPECT_EQ(id.mtimeSeconds, seconds);
    EXPECT_EQ(id.mtimeNanoseconds, nanoseconds);
    EXPECT_EQ(id.isRegularFile, path == file);
    EXPECT_FALSE(id.isDataless);
  }
  // A dangling link exists and is no folder; a missing path fails with the lstat error.
  EXPECT_TRUE(FileOps::exists(folder / "dangling"));
  EXPECT_FALSE(FileOps::isDirectory(folder / "dangling"));
  EXPECT_TRUE(FileOps::isDirectory(folder.path()));
  EXPECT_FALSE(FileOps::exists(folder / "missing"));
  EXPECT_FALSE(FileOps::isDirectory(folder / "missing"));
  // The dangling link above could not tell whether links are followed, since its target is missing
  // and the answer is false either way. A link to a real folder can.
  ASSERT_EQ(::symlink(folder.path().c_str(), (folder / "to-folder").c_str()), 0);
  EXPECT_FALSE(FileOps::isDirectory(folder / "to-folder"));  // the link is not followed
  expectFileOpsError({"lstat", folder / "missing", ENOENT},
                     [&] { (void)FileOps::identity(folder / "missing"); });
}

TEST(Identity, UnchangedIgnoresTheFlagsButEqualityDoesNot) {
  // Each number in the base is different, and the 9 put into the cases occurs nowhere in it, so
  // comparing the wrong pair of fields would show. The order is device, inode, size, seconds,
  // nanoseconds, regular, dataless.
  const FileOps::Identity base{1, 2, 3, 4, 5, true, false};
  struct Case {
    const char* what;
    FileOps::Identity other;
    bool unchanged;
    bool equal;
  } cases[] = {
      {"same", base, true, true},
      {"dataless differs", {1, 2, 3, 4, 5, true, true}, true, false},
      {"regular differs", {1, 2, 3, 4, 5, false, false}, true, false},
      {"device", {9, 2, 3, 4, 5, true, false}, false, false},
      {"inode", {1, 9, 3, 4, 5, true, false}, false, false},
      {"size", {1, 2, 9, 4, 5, true, false}, false, false},
      {"seconds", {1, 2, 3, 9, 5, true, false}, false, false},
      {"nanoseconds", {1, 2, 3, 4, 9, true, false}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(base.isUnchanged(c.other), c.unchanged);
    EXPECT_EQ(base == c.other, c.equal);
  }
}

TEST(Identity, JSONFormHasTheSevenKeysInOrder) {
  // The device lies above the signed 64-bit range, so writing it as a signed number would give a
  // negative value instead of 18446744071562067969. The seconds are signed and may be negative,
  // for times before 1970, and the nanoseconds stand at their largest value.
  const FileOps::Identity id{0xFFFFFFFF80000001ull, 42, 12, -5, 999999999, true, false};
  EXPECT_EQ(id.jsonText(),
            R"({"device":18446744071562067969,"inode":42,"size":12,"mtimeSeconds":-5,)"
            R"("mtimeNanoseconds":999999999,"isRegularFile":true,"isDataless":false})");
  EXPECT_EQ(FileOps::Identity::fromJSONText(id.jsonText()), id);
  // Other keys are ignored.
  EXPECT_EQ(FileOps::Identity::fromJSONText(
                R"({"extra":[1],"isDataless":true,"isRegularFile":false,"mtimeNanoseconds":0,)"
                R"("mtimeSeconds":0,"size":0,"inode":0,"device":7})"),
            (FileOps::Identity{7, 0, 0, 0, 0, false, true}));
}

TEST(Identity, JSONReadingRejectsMissingKeysAndWrongTypes) {
  // Holds six of the seven keys, without braces and without the device, so that a case can put its
  // own device in front or leave it out.
  const std::string good =
      R"("inode":2,"size":3,"mtimeSeconds":4,"mtimeNanoseconds":5,"isRegularFile":true,"isDataless":false)";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"device missing", "{" + good + "}"},
      {"device as text", R"({"device":"1",)" + good + "}"},
      {"device as fraction", R"({"device":1.5,)" + good + "}"},
      {"device negative", R"({"device":-1,)" + good + "}"},
      {"device as boolean", R"({"device":true,)" + good + "}"},
      {"flag as number", R"({"device":1,"inode":2,"size":3,"mtimeSeconds":4,)"
                         R"("mtimeNanoseconds":5,"isRegularFile":1,"isDataless":false})"},
      {"size beyond signed 64 bits", R"({"device":1,"inode":2,"size":9223372036854775808,)"
                                     R"("mtimeSeconds":4,"mtimeNanoseconds":5,)"
                                     R"("isRegularFile":true,"isDataless":false})"},
      {"not an object", "[1,2]"},
      {"not JSON", "{device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This is the base class of the library's exceptions, so the case that is no JSON at all and
    // the cases with a wrong type or a missing key all satisfy the one check.
    EXPECT_THROW((void)FileOps::Identity::fromJSONText(c.text), nlohmann::json::exception);
  }
  // The counterpart to the rejections: the same six keys with a valid device are accepted, so the
  // cases built from them fail because of their device and not because of the shared text.
  EXPECT_NO_THROW((void)FileOps::Identity::fromJSONText(R"({"device":1,)" + good + "}"));
}

// ---- sha256 of files ----

TEST(Sha256, EqualsSha256sumAroundTheChunkSize) {
  TestFolder folder;
  std::mt19937 random(7);
  // The sizes are nothing, one byte, 1 MiB less one, exactly 1 MiB, 1 MiB plus one, and 3 MiB plus
  // 7. They cover an empty read, a last chunk that is short, full or a single byte, and several
  // chunks in a row. The fixed seed gives the same contents on each run.
  for (std::size_t size : {0ul, 1ul, 1048575ul, 1048576ul, 1048577ul, 3145735ul}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (auto& c : content) c = static_cast<char>(random());
    const std::string path = folder / ("f" + std::to_string(size));
    writeFile(path, content);
    EXPECT_EQ(FileOps::sha256(path), sha256sum(path));
  }
  ASSERT_EQ(::symlink((folder / "f1").c_str(), (folder / "link").c_str()), 0);
  EXPECT_EQ(FileOps::sha256(folder / "link"), sha256sum(folder / "f1"));  // a link is followed
}

TEST(Sha256, FailsWithThePlatformErrorWithoutHanging) {
  TestFolder folder;
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((folder / "fifo").c_str(), (folder / "to-fifo").c_str()), 0);
  // A folder passed directly is hashed as a tree, so only a link brings one to the plain file
  // reader. A folder can be opened for reading, and it is the read that then fails with EISDIR,
  // hence "read failed for" in the table.
  ASSERT_EQ(::symlink(folder.path().c_str(), (folder / "to-folder").c_str()), 0);
  struct Case {
    std::string path;
    int code;
    const char* containing;
  } cases[] = {
      {folder / "missing", ENOENT, "open failed for"},
      {folder / "to-folder", EISDIR, "read failed for"},  // the link is read as a file
      {folder / "fifo", EINVAL, "FIFO"},                  // opening would wait for a writer
      {folder / "to-fifo", EINVAL, "FIFO"},
      {"/dev/zero", EINVAL, "device"},  // reading would never end
      {"/dev/null", EINVAL, "device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // For the FIFOs and devices the returning call is itself part of the check: if the kind of
    // file were not recognised before opening or reading, the test would hang on the FIFO or on
    // /dev/zero instead of failing.
    expectSystemError(c.code, c.containing, [&] { (void)FileOps::sha256(c.path); });
  }
}

// ---- tree hash ----

TEST(TreeSha256, WorkedExampleByteStream) {
  TestFolder folder;
  ASSERT_EQ(::mkdir((folder / "tree").c_str(), 0755), 0);
  writeFile(folder / "tree/a.txt", "abc");
  ASSERT_EQ(::mkdir((folder / "tree/sub").c_str(), 0755), 0);
  // The stream is a 16-byte header, then "a.txt", NUL, "f3", NUL, "abc", then "sub", NUL, "d",
  // NUL: 34 bytes in all. The length 3 stands in front of the content, so file bytes need no
  // terminator and cannot be mistaken for the next entry.
  const std::string expected =
      trimmed(python("import hashlib, sys\n"
                     "print(hashlib.sha256(b'corvalin-tree-1\\0' + b'a.txt\\0' + b'f3\\0' + b'abc'"
                     " + b'sub\\0' + b'd\\0').hexdigest())\n",
                     ""));
  EXPECT_EQ(FileOps::sha256(folder / "tree"), expected);
  EXPECT_EQ(FileOps::treeSHA256(folder / "tree/"), expected);  // a trailing slash changes nothing

  ASSERT_EQ(::mkdir((folder / "empty").c_str(), 0755), 0);
  // A folder without entries still has a hash, that of the header alone. The root folder adds no
  // entry of its own to the stream.
  EXPECT_EQ(FileOps::sha256(folder / "empty"),
            trimmed(run("printf 'corvalin-tree-1\\0' | sha256sum | cut -d' ' -f1")));
}

TEST(TreeSha256, MatchesAnIndependentStreamOnEachFileSystem) {
  for (const std::string& base : fileSystems()) {
    SCOPED_TRACE(base.empty() ? "disk" : base);
    TestFolder folder(base);
    // The content is created in a subfolder, so whatever else the test folder might hold stays out
    // of the hash, and the oracle and FileOps are given the same root.
    const std::string root = folder / "tree";
    // Hidden entries, the "sub" < "sub-a" < "sub/x" order, an empty file, links (one to a
    // folder, which must not be descended, one dangling), a FIFO, names in NFD and NFC that
    // sort by their composed form, and a name that is not UTF-8.
    run("set -e; cd " + shellQuoted(folder.path()) +
        "; mkdir -p tree/sub/deeper tree/.hidden tree/caf\xC3\xA9; cd tree;"
        " printf x > sub/x; printf '' > empty; printf 'hidden' > .hidden/h;"
        " printf 'a' > sub-a; printf 'deep' > sub/deeper/d.bin; ln -s sub link-to-folder;"
        " ln -s ../nowhere dangling; mkfifo pipe; printf n > 'e\xCC\x81z'; printf c > '\xC3\xA9"
        "a';"
        " printf b > \"$(printf 'bad\\377')\"; head -c 3000000 /dev/urandom > big");
    // The oracle sorts whole paths by their composed form. "sub-a" comes before "sub/x" because
    // '-' is 0x2D and '/' is 0x2F. The decomposed "éz" composes to C3 A9 7A and so follows "éa",
    // C3 A9 61; by raw bytes it would come first, as its 'e' is 0x65. Names that are not UTF-8
    // sort by their raw bytes. A FIFO counts as an empty file and is not opened.
    const std::string expected = trimmed(python(treeOracle, root));
    EXPECT_EQ(FileOps::sha256(root), expected);
    EXPECT_EQ(FileOps::treeSHA256(root), expected);
  }
}

TEST(TreeSha256, ChangesWithNamesLinksAndBytesButNotTheFolderName) {
  TestFolder folder;
  // Deletes and rebuilds the tree, so no case sees the change made by the one before it. The text
  // ends in a separator because each change is appended to it and runs in the same shell.
  const std::string setup = "set -e; cd " + shellQuoted(folder.path()) +
                            "; rm -rf t; mkdir -p t/in; printf abc > t/in/f; ln -s f t/in/l; ";
  run(setup);
  const std::string original = FileOps::sha256(folder / "t");
  struct Case {
    const char* what;
    const char* change;
    bool same;
  } cases[] = {
      {"rename the folder itself", "mv t u; mv u t", true},
      {"touch and chmod", "touch -d 2001-01-01 t/in/f; chmod 600 t/in/f", true},
      {"rename an entry", "mv t/in/f t/in/g", false},
      {"change a link target", "ln -sfn g t/in/l", false},
      {"change one byte", "printf abd > t/in/f", false},
      {"add an empty folder", "mkdir t/in/e", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(setup + c.change);
    // Each rebuilt tree has new times and usually new inodes, so the cases that expect the same
    // hash also show that neither enters the stream.
    EXPECT_EQ(FileOps::sha256(folder / "t") == original, c.same);
  }
}

// ---- durable writes and safe replacement ----

TEST(DurableWrite, CreatesAndReplacesLeavingNoTemporary) {
  for (const std::string& base : fileSystems()) {
    SCOPED_TRACE(base.empty() ? "disk" : base);
    TestFolder folder(base);
    const std::string destination = folder / "out.pdf";
    FileOps::durableWrite(std::string_view("first"), destination);
    EXPECT_EQ(readFile(destination), "first");
    // Replacing five bytes with none shows that the old content is not kept when the new content
    // is empty: the result is an empty file, neither the old one nor a missing one.
    FileOps::durableWrite(std::string_view(""), destination);
    EXPECT_EQ(readFile(destination), "");
    FileOps::durableWrite(std::string_view("second"), destination);
    EXPECT_EQ(readFile(destination), "second");
    EXPECT_EQ(listNames(folder.path()), std::vector<std::string>{"out.pdf"});
    // The error comes from opening the temporary, not the destination, so the message names
    // ".x.pdf." inside the missing folder. Only this beginning can be compared, because a unique
    // part follows it.
    expectSystemError(ENOENT, "open failed for " + folder.path() + "/missing/.x.pdf.", [&] {
      FileOps::durableWrite(std::string_view("x"), folder / "missing/x.pdf");
    });
    EXPECT_EQ(listNames(folder.path()), std::vector<std::string>{"out.pdf"});
  }
}

// The streaming form: content written piece by piece through the handle, and a producer that
// fails part-way leaves the old content, no temporary, and its own exception untouched.
TEST(DurableWrite, StreamsThroughTheHandleAndPassesTheProducersExceptionOn) {
  // Has no base class, so it arrives only if durableWrite cleans up for exceptions of any type and
  // lets them continue unchanged, without wrapping them in an error of its own.
  struct ProducerFailure {
    int code;
  };
  TestFolder folder;
  const std::string destination = folder / "out.zip";
  writeFile(destination, "old");
  std::string expected;
  FileOps::durableWrite(destination, [&](FileHandle& file) {
    for (int piece = 0; piece < 50; ++piece) {
      // The pieces are 1000 to 1049 bytes long, 51225 bytes together, and their letters go from a
      // to z and then start again. Since length and letter change with each piece, one that is
      // lost, repeated or out of order changes the result.
      const std::string text(1000 + piece, static_cast<char>('a' + piece % 26));
      expected += text;
      file.writeAll({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, "piece");
    }
  });
  EXPECT_EQ(readFile(destination), expected);
  EXPECT_EQ(listNames(folder.path()), std::vector<std::string>{"out.zip"});

  struct Case {
    const char* what;
    std::size_t bytesBeforeFailing;
  } cases[] = {{"fails before writing", 0}, {"fails after writing 3 MiB", 3 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      FileOps::durableWrite(destination, [&](FileHandle& file) {
        // With a size of 0 the handle is given an empty write before the exception, which must do
        // no harm. With 3 << 20, that is 3145728 bytes, there is real data in the temporary to
        // throw away.
        const std::vector<std::uint8_t> zeros(c.bytesBeforeFailing);
        file.writeAll(zeros, "zeros");
        throw ProducerFailure{42};
      });
      ADD_FAILURE() << "the producer's exception did not arrive";
    } catch (const ProducerFailure& failure) {
      EXPECT_EQ(failure.code, 42);
    }
    // The content that must survive is that of the successful streamed write above, no longer the
    // "old" from the start of the test.
    EXPECT_EQ(readFile(destination), expected);
    EXPECT_EQ(listNames(folder.path()), std::vector<std::string>{"out.zip"});
  }
}

// Writers killed at random moments, hundreds of times, on each file system: the file is never
// broken, and no temporary outlives the next write into the folder (with anonymous temporaries
// there is rarely one at all: only a kill in the instant between linking in and renaming).
TEST(DurableWrite, KilledWritersNeverBreakTheFileNorLeaveATemporary) {
  for (const std::string& base : fileSystems()) {
    SCOPED_TRACE(base.empty() ? "disk" : base);
    TestFolder folder(base);
    const int rounds = 300;
    // How many temporaries stay behind depends on where in a write each kill lands, so the number
    // is printed and not checked.
    const int leftBehind = killWritersAtRandom(folder.path(), rounds, 12345);
    std::cout << "[ measured ] " << (base.empty() ? "disk" : base) << ": a temporary was left in "
              << leftBehind << " of " << rounds << " kills, removed by the next write\n";
  }
}

// The next durable write into a folder removes the named temporaries of writers that are gone,
// and nothing else: not a live writer's (it holds the lock), not look-alikes.
TEST(DurableWrite, NextWriteRemovesOnlyStaleTemporaries) {
  for (const std::string& base : fileSystems()) {
    SCOPED_TRACE(base.empty() ? "disk" : base);
    TestFolder folder(base);
    const std::string stale1 = ".out.pdf.0F6E4C2A-1B3D-4E5F-8A9B-0C1D2E3F4A5B.tmp";
    const std::string stale2 = ".other name.txt.6D9C0E42-77AA-4B1C-9D3E-5F60718293A4.tmp";
    const std::string live = ".out.pdf.11111111-2222-4333-8444-555555555555.tmp";
    writeFile(folder / stale1, "half a file");
    // This name belongs to another destination than the one written below. Its removal shows that
    // the clean-up covers the whole folder and not just temporaries of the same file.
    writeFile(folder / stale2, "");
    writeFile(folder / live, "being written");
    // A flock lock belongs to the open file description and not to the process. The lock taken
    // here therefore also holds against a descriptor that durableWrite opens in this same process,
    // and the test can play another writer without starting one. The descriptor must stay open
    // until the first check is done.
    const int liveFd = ::open((folder / live).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(liveFd, 0);
    ASSERT_EQ(::flock(liveFd, LOCK_EX), 0);
    // Look-alikes: lower-case UUID, no leading dot, no ".tmp", a folder, a link, a FIFO.
    const std::vector<std::string> kept{
        ".out.pdf.0f6e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b.tmp",
        "out.pdf.0F6E4C2A-1B3D-4E5F-8A9B-0C1D2E3F4A5B.tmp",
        ".out.pdf.0F6E4C2A-1B3D-4E5F-8A9B-0C1D2E3F4A5B",
        ".dir.0F6E4C2A-1B3D-4E5F-8A9B-0C1D2E3F4A5B.tmp",
        ".link.0F6E4C2A-1B3D-4E5F-8A9B-0C1D2E3F4A5B.tmp",
        ".fifo.0F6E4C2A-1B3D-4E5F-8A9B-0C1D2E3F4A5B.tmp",
    };
    writeFile(folder / kept[0], "x");
    writeFile(folder / kept[1], "x");
    writeFile(folder / kept[2], "x");
    ASSERT_EQ(::mkdir((folder / kept[3]).c_str(), 0700), 0);
    // The link points at a stale temporary that the next write removes. The link itself has to
    // stay, although it then leads nowhere.
    ASSERT_EQ(::symlink(stale1.c_str(), (folder / kept[4]).c_str()), 0);
    ASSERT_EQ(::mkfifo((folder / kept[5]).c_str(), 0600), 0);

    FileOps::durableWrite(std::string_view("new"), folder / "out.pdf");
    std::vector<std::string> expected = kept;
    expected.push_back(live);
    expected.push_back("out.pdf");
    // The comparison goes by position, so the expected names must be sorted the way the listing
    // is. Erasing one name further down keeps that order, so no second sort is needed there.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listNames(folder.path()), expected);

    // Once its writer lets go, the live one is stale too.
    ::close(liveFd);
    // Closing the only descriptor released the lock, so this write can take it and removes the
    // file. Nothing about the file itself has changed: the lock alone decides between live and
    // stale.
    FileOps::durableWrite(std::string_view("newer"), folder / "out.pdf");
    expected.erase(std::find(expected.begin(), expected.end(), live));
    EXPECT_EQ(listNames(folder.path()), expected);
    EXPECT_EQ(readFile(folder / "out.pdf"), "newer");
  }
}

// What is at the destination must be a file to be replaced: a folder, FIFO, socket or device
// node there is refused before anything is written, and stays.
TEST(DurableWrite, RefusesToReplaceWhatIsNotAFile) {
  TestFolder folder;
  ASSERT_EQ(::mkdir((folder / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = folder / "socket";
  // The comparison is strict so that one byte remains for the terminating zero. The copy below
  // does not write it; it is there because the address was initialised to zeros.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct Case {
    std::string path;
    int code;
  } cases[] = {{folder / "dir", EISDIR}, {folder / "fifo", EINVAL}, {socketPath, EINVAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The refusal is reported as a failed rename of the destination, with EISDIR for a folder and
    // EINVAL for the other kinds, although no rename has been tried.
    expectFileOpsError(FileOps::Error("rename", c.path, c.code),
                       [&] { FileOps::durableWrite(std::string_view("x"), c.path); });
  }
  ::close(listening);
  // Closing a socket does not remove the node that bind made, so all three entries must still be
  // listed, with no temporary beside them. The status read below then shows that the name still
  // stands for a socket and not for a new file.
  EXPECT_EQ(listNames(folder.path()), (std::vector<std::string>{"dir", "fifo", "socket"}));
  struct stat status;
  ASSERT_EQ(::lstat(socketPath.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
}

TEST(RenameExclusive, NeverReplacesAnExistingEntry) {
  TestFolder folder;
  writeFile(folder / "a", "A");
  writeFile(folder / "b", "B");
  expectFileOpsError({"rename", folder / "b", EEXIST},
                     [&] { FileOps::renameExclusive(folder / "a", folder / "b"); });
  EXPECT_EQ(readFile(folder / "a"), "A");
  EXPECT_EQ(readFile(folder / "b"), "B");
  FileOps::renameExclusive(folder / "a", folder / "c");
  EXPECT_EQ(listNames(folder.path()), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(readFile(folder / "c"), "A");
  // The error names the destination even though it is the source that is missing. Callers cannot
  // tell from the path alone which side failed; the code says it.
  expectFileOpsError({"rename", folder / "d", ENOENT},
                     [&] { FileOps::renameExclusive(folder / "missing", folder / "d"); });
}

TEST(Swap, ExchangesAFileAndAFolder) {
  TestFolder folder;
  writeFile(folder / "file", "content");
  ASSERT_EQ(::mkdir((folder / "dir").c_str(), 0755), 0);
  writeFile(folder / "dir/inner", "i");
  // The two entries are of different kinds on purpose: a plain rename cannot put a file over a
  // folder. Afterwards "dir" is the file and "file" is the folder with "inner" in it.
  FileOps::swap(folder / "file", folder / "dir");
  EXPECT_EQ(readFile(folder / "dir"), "content");
  EXPECT_EQ(readFile(folder / "file/inner"), "i");
  EXPECT_EQ(listNames(folder.path()), (std::vector<std::string>{"dir", "file"}));
  expectFileOpsError({"swap", folder / "dir", ENOENT},
                     [&] { FileOps::swap(folder / "missing", folder / "dir"); });
}

TEST(FullSync, FlushesFilesAndTreesSkippingLinksAndSpecialFiles) {
  TestFolder folder;
  run("set -e; cd " + shellQuoted(folder.path()) +
      "; mkdir -p t/a/b; printf x > t/a/b/f; ln -s nowhere t/dangling; ln -s a t/to-a;"
      " mkfifo t/pipe; printf y > file; ln -s file link");
  // A dangling link or a FIFO inside would fail (or block) if opened.
  FileOps::fullSync(folder / "t");
  FileOps::fullSync(folder / "file");
  FileOps::fullSync(folder / "link");  // flushes the target
  expectFileOpsError({"open", folder / "missing", ENOENT},
                     [&] { FileOps::fullSync(folder / "missing"); });
  // The same link that is skipped inside the tree fails when it is the path given, because a link
  // at the top is followed to its target.
  expectFileOpsError({"open", folder / "t/dangling", ENOENT},
                     [&] { FileOps::fullSync(folder / "t/dangling"); });
  // Neither call has a result to look at. Returning without an exception, for a missing folder and
  // for a plain file, is the whole check.
  FileOps::syncDirectory(folder / "missing/deeper");  // never fails
  FileOps::syncDirectory(folder / "file");
}

TEST(CloneOrCopy, CopiesAFileWithItsMetadata) {
  for (const std::string& base : fileSystems()) {
    SCOPED_TRACE(base.empty() ? "disk" : base);
    TestFolder folder(base);
    const std::string source = folder / "src.bin";
    // The order matters: writing the bytes sets the modification time, so touch has to come last.
    // The nanoseconds in the date reveal a copy that keeps only whole seconds.
    run("set -e; head -c 2500000 /dev/urandom > " + shellQuoted(source) + "; chmod 640 " +
        shellQuoted(source) + "; touch -d '2001-02-03 04:05:06.123456789' " + shellQuoted(source));
    (void)!::chown(source.c_str(), 1234, 5678);  // only root may; the checks read the owner back
    // Whether user attributes can be stored depends on the file system and kernel. Where they
    // cannot, the attribute checks are left out and the rest of the test still runs.
    const bool xattrs = ::setxattr(source.c_str(), "user.xdg.tags", "red", 3, 0) == 0;
    if (xattrs) {
      ::setxattr(source.c_str(), "user.empty", "", 0, 0);
      // The access list is an extra that is compared only if it could be set: a missing setfacl or
      // a refusal is ignored, and then both files simply have none.
      run("setfacl -m u:4321:r " + shellQuoted(source) + " 2>/dev/null || true");
    }
    FileOps::cloneOrCopy(source, folder / "dst.bin");
    EXPECT_EQ(sha256sum(folder / "dst.bin"), sha256sum(source));
    const char* describe = "stat -c '%a %u %g %y' ";  // reading moves the access time
    EXPECT_EQ(run(describe + shellQuoted(folder / "dst.bin")), run(describe + shellQuoted(source)));
    if (xattrs) {
      const std::string dump = "getfattr -d -m - --absolute-names ";
      auto attributes = [&](const std::string& path) {
        // The dump starts with a line naming the file, which would always differ between source
        // and copy, so tail drops it. The pattern "-" asks for attributes of every namespace,
        // which includes the access list.
        std::string text = run(dump + shellQuoted(path) + " | tail -n +2");
        return text;
      };
      EXPECT_EQ(attributes(folder / "dst.bin"), attributes(source));
      // Two empty dumps would be equal as well, so this makes sure there was something to carry.
      EXPECT_NE(attributes(source).find("user.xdg.tags"), std::string::npos);
    }
    // Onto an existing entry: code 17 from the copy itself, reported with the source.
    writeFile(folder / "taken", "mine");
    expectFileOpsError({"copyfile", source, EEXIST},
                       [&] { FileOps::cloneOrCopy(source, folder / "taken"); });
    EXPECT_EQ(readFile(folder / "taken"), "mine");
    expectFileOpsError({"copyfile", folder / "missing", ENOENT},
                       [&] { FileOps::cloneOrCopy(folder / "missing", folder / "x"); });
  }
}

TEST(CloneOrCopy, CopiesAFolderRecursivelyWithLinksAsLinks) {
  TestFolder folder;
  run("set -e; cd " + shellQuoted(folder.path()) +
      "; mkdir -p src/a/b src/ro; printf 1 > src/a/b/f; printf 2 > src/.h; ln -s a/b src/l;"
      " ln -s /nowhere src/a/dangling; mkfifo src/p; printf r > src/ro/r; chmod 555 src/ro;"
      " chmod 700 src/a; touch -d 2002-02-02 src/a src");
  // The tree makes the order of work visible. Adding an entry changes a folder's modification
  // time, so dates must be set after the contents. "ro" has mode 555, and without root rights
  // nothing can be created in it, so its mode too must come after the file inside.
  FileOps::cloneOrCopy(folder / "src", folder / "dst");
  // diff compares names, contents and link targets. The FIFO is left out here, and the listing
  // below covers it by its type.
  run("diff -r --no-dereference -x p " + shellQuoted(folder / "src") + " " +
      shellQuoted(folder / "dst"));
  // Percent signs are doubled because the text passes through snprintf first. find then prints
  // path, type, mode, link target and modification time. Changing into the folder keeps the paths
  // relative, so the listings of two folders can be equal.
  const char* describe = "cd %s && find . -printf '%%p %%y %%m %%l %%T@\\n' | sort";
  auto listing = [&](const std::string& path) {
    char command[1024];
    std::snprintf(command, sizeof command, describe, shellQuoted(path).c_str());
    return run(command);
  };
  EXPECT_EQ(listing(folder / "dst"), listing(folder / "src"));
  // Onto an existing path: refused before anything is copied.
  ASSERT_EQ(::mkdir((folder / "taken").c_str(), 0755), 0);
  // For a folder the existing destination is the path named in the error, whereas a single file
  // copied onto an existing entry is reported with its source.
  expectFileOpsError({"copyfile", folder / "taken", EEXIST},
                     [&] { FileOps::cloneOrCopy(folder / "src", folder / "taken"); });
  EXPECT_TRUE(listNames(folder / "taken").empty());
  // A link at the top is copied as a link.
  FileOps::cloneOrCopy(folder / "src/l", folder / "l2");
  // The text of the link is kept as it is and not adjusted to the new place: "a/b" led to a folder
  // from within src, but leads nowhere beside it.
  EXPECT_EQ(trimmed(run("readlink " + shellQuoted(folder / "l2"))), "a/b");
}

// The destination inside the source would otherwise be copied into itself without end.
TEST(CloneOrCopy, FolderIntoItselfCopiesTheSourceOnce) {
  TestFolder folder;
  run("set -e; cd " + shellQuoted(folder.path()) + "; mkdir -p src/a; printf 1 > src/a/f");
  FileOps::cloneOrCopy(folder / "src", folder / "src/copy");
  // The copy holds "a" and no "copy" of its own, so the destination was not taken for part of the
  // source.
  EXPECT_EQ(listNames(folder / "src/copy"), std::vector<std::string>{"a"});
  EXPECT_EQ(readFile(folder / "src/copy/a/f"), "1");
}

TEST(UniquePath, FindsTheFirstFreeNumberedName) {
  // Numbering starts at 2 and goes in front of the last extension. For report.pdf both the name
  // itself and "report 2.pdf" are taken, so the answer is "report 3.pdf". A free name comes back
  // unchanged, and a trailing slash is dropped before the number is added.
  TestFolder folder;
  run("set -e; cd " + shellQuoted(folder.path()) +
      "; touch report.pdf 'report 2.pdf' archive.tar.gz .bashrc 'name.' ; mkdir Folder;"
      " ln -s nowhere dangling.txt");
  struct Case {
    const char* given;
    const char* expected;
  } cases[] = {
      {"report.pdf", "report 3.pdf"},
      {"Folder", "Folder 2"},
      {"Folder/", "Folder 2"},
      {"archive.tar.gz", "archive.tar 2.gz"},
      {".bashrc", ".bashrc 2"},  // a leading dot starts no extension
      {"name.", "name. 2"},
      {"dangling.txt", "dangling 2.txt"},  // a dangling link occupies its name
      {"free.pdf", "free.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(FileOps::uniquePath(folder / c.given), folder / c.expected);
  }
}

// ---- carried metadata ----

TEST(CarriedMetadata, ListNamesFreedesktopFirst) {
  // The comparison includes the order, so moving a name fails here just as adding or removing one
  // does.
  EXPECT_EQ(FileOps::carriedXattrs(),
            (std::vector<std::string>{
                "user.xdg.tags", "user.xdg.comment", "user.xdg.origin.url", "user.xdg.referrer.url",
                "user.com.apple.metadata:_kMDItemUserTags",
                "user.com.apple.metadata:kMDItemFinderComment",
                "user.com.apple.metadata:kMDItemWhereFroms", "user.com.apple.quarantine"}));
}

TEST(CarriedMetadata, CopyXattrsCarriesPresentNonEmptyValues) {
  TestFolder folder;
  const std::string source = folder / "source", destination = folder / "destination";
  writeFile(source, "s");
  writeFile(destination, "d");
  if (::setxattr(source.c_str(), "user.probe", "1", 1, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no user extended attributes (" << strerror(errno)
                 << ")";
  }
  run("set -e; cd " + shellQuoted(folder.path()) +
      "; setfattr -n user.xdg.tags -v red,blue source"
      "; setfattr -n user.com.apple.quarantine -v '0081;5f;Safari;' source"
      "; setfattr -n user.xdg.comment source"  // empty on the source: not carried
      "; setfattr -n user.xdg.comment -v kept destination"
      "; setfattr -n user.xdg.origin.url -v https://mine destination"  // absent on the source
      "; setfattr -n user.xdg.tags -v old destination");
  // The four outcomes: the tags replace "old", the quarantine value is created, the comment stays
  // "kept" because the source's is empty, and the origin stays because the source has none. The
  // probe set above is not in the list of names, so it must not turn up on the destination.
  FileOps::copyXattrs(FileOps::carriedXattrs(), source, destination);
  // getfattr adds a comment line with the file name and an empty line at the end. Both are
  // filtered out, and sorting makes the result independent of the order in which the attributes
  // are stored.
  EXPECT_EQ(run("getfattr -d --absolute-names " + shellQuoted(destination) +
                " | grep -v '^#' | grep . | sort"),
            "user.com.apple.quarantine=\"0081;5f;Safari;\"\n"
            "user.xdg.comment=\"kept\"\n"
            "user.xdg.origin.url=\"https://mine\"\n"
            "user.xdg.tags=\"red,blue\"\n");
  // A missing source or destination is skipped silently.
  FileOps::copyXattrs(FileOps::carriedXattrs(), folder / "missing", destination);
  FileOps::copyXattrs(FileOps::carriedXattrs(), source, folder / "missing");
}

// Links' own attributes, never their targets'. Linux keeps user attributes on files only, so the
// trusted namespace (root only) stands in for them here.
TEST(CarriedMetadata, CopyXattrsOnLinksTouchesTheLinksThemselves) {
  TestFolder folder;
  run("set -e; cd " + shellQuoted(folder.path()) +
      "; printf s > s; printf d > d; ln -s s sl; ln -s d dl");
  // Writes to the link itself and doubles as the test for the needed rights: without root, or
  // where the file system refuses, the whole test is skipped.
  if (::lsetxattr((folder / "sl").c_str(), "trusted.corvalin", "v", 1, 0) != 0) {
    GTEST_SKIP() << "cannot set attributes on links here (" << strerror(errno) << ")";
  }
  ::setxattr((folder / "s").c_str(), "trusted.target", "t", 1, 0);
  // Each name catches one mistake. "trusted.target" exists only on the file behind the source
  // link, so finding it on "dl" would mean the source link was followed. "trusted.corvalin" on "d"
  // would mean the destination link was followed.
  const std::string names[] = {"trusted.corvalin", "trusted.target"};
  FileOps::copyXattrs(names, folder / "sl", folder / "dl");
  char value[8];
  // The call returns the length of the value, here 1 for "v"; a negative result in the next two
  // checks means the attribute could not be read.
  EXPECT_EQ(::lgetxattr((folder / "dl").c_str(), "trusted.corvalin", value, sizeof value), 1);
  EXPECT_LT(::getxattr((folder / "d").c_str(), "trusted.corvalin", value, sizeof value), 0);
  EXPECT_LT(::lgetxattr((folder / "dl").c_str(), "trusted.target", value, sizeof value), 0);
}

TEST(CarriedMetadata, DatesAndPermissions) {
  for (const std::string& base : fileSystems()) {
    SCOPED_TRACE(base.empty() ? "disk" : base);
    TestFolder folder(base);
    const std::string file = folder / "f";
    writeFile(file, "x");
    run("touch -d '1999-12-31 23:59:58.5' " + shellQuoted(file) + "; chmod 4751 " +
        shellQuoted(file));
    const FileOps::Dates found = FileOps::dates(file);
    ASSERT_TRUE(found.modified);
    // Midnight at the start of 2000 in UTC is second 946684800. The file's time is 1.5 seconds
    // earlier, 946684798.5, and the count is in nanoseconds.
    EXPECT_EQ(found.modified->time_since_epoch().count(), 946684798500000000LL);
    // stat prints whole seconds, and 0 where no birth time is known. That is why the value from
    // FileOps is rounded down to seconds before the two are compared.
    const long long birth = std::stoll(run("stat -c %W " + shellQuoted(file)));
    if (birth == 0) {
      EXPECT_FALSE(found.created);  // this file system keeps no birth time
    } else {
      ASSERT_TRUE(found.created);
      EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*found.created).time_since_epoch().count(),
                birth);
    }
    // The number is octal: the leading 4 is the set-user-ID bit, so the result holds more than the
    // nine permission bits.
    EXPECT_EQ(FileOps::posixPermissions(file), 04751);

    // The kernel moves the change time on any request to set a file's dates, even to the values it
    // already has. An unchanged change time therefore shows that no request was made.
    const std::string changeTime = "stat -c %z " + shellQuoted(file);
    const std::string before = run(changeTime);
    FileOps::setDates(file, std::nullopt, std::nullopt);  // makes no request at all
    EXPECT_EQ(run(changeTime), before);
    const FileOps::Date when{std::chrono::nanoseconds(1234567890123456789LL)};
    // Asks for a creation date at the epoch as well. It must be ignored without an error, while
    // the modification date is stored to the last nanosecond.
    FileOps::setDates(file, FileOps::Date{}, when);
    EXPECT_EQ(FileOps::dates(file).modified, when);
    EXPECT_EQ(FileOps::dates(file).created, found.created);  // birth time cannot be set
    EXPECT_EQ(trimmed(run("stat -c %.9Y " + shellQuoted(file))), "1234567890.123456789");

    // A missing file raises no exception here, unlike identity(): the dates come back empty and
    // the permissions without a value, so callers have to check before using them.
    EXPECT_EQ(FileOps::dates(folder / "missing"), FileOps::Dates{});
    EXPECT_EQ(FileOps::posixPermissions(folder / "missing"), std::nullopt);
  }
}
