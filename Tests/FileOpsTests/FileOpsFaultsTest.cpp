// SPDX-License-Identifier: GPL-3.0-or-later
// Fallbacks, roll-backs and clean-ups of FileOps, made to happen for real: the preloaded fault
// shim (FaultShim.cpp) makes chosen system calls fail. Afterwards each test lists the folder:
// nothing of ours is left and nothing of the user's is lost.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <regex>
#include <string_view>
#include <system_error>

#include "CorvalinBase/FileOps.h"
#include "FileOpsTests/TestFolder.h"

using namespace CorvalinBase;
using namespace FileOpsTesting;

namespace {

using Arm = void (*)(const char*, int, int, int, const char*);
using Clear = void (*)();

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    arm_ = reinterpret_cast<Arm>(dlsym(RTLD_DEFAULT, "corvalinFaultArm"));
    clear_ = reinterpret_cast<Clear>(dlsym(RTLD_DEFAULT, "corvalinFaultClear"));
    if (!arm_ || !clear_) {
      GTEST_SKIP() << "the fault-injection shim is not preloaded; run this suite through ctest, "
                      "which sets LD_PRELOAD to libFileOpsFaultShim.so";
    }
    clear_();
  }
  void TearDown() override {
    if (clear_) clear_();
  }
  // `call` fails with `error` after `skip` matching calls, `count` times.
  void fail(const char* call, int error, int skip = 0, int count = 1, const char* path = "") {
    arm_(call, error, skip, count, path);
  }
  void clear() { clear_(); }

  TestFolder folder_;

 private:
  Arm arm_ = nullptr;
  Clear clear_ = nullptr;
};

template <typename Body>
std::optional<FileOps::Error> fileOpsErrorOf(Body&& body) {
  try {
    body();
  } catch (const FileOps::Error& error) {
    return error;
  }
  return std::nullopt;
}

using Names = std::vector<std::string>;

}  // namespace

// ---- hashing ----

TEST_F(Faults, HashesFailAtTheFirstEntryTheyCannotRead) {
  run("set -e; cd " + shellQuoted(folder_.path()) +
      "; mkdir -p t/sub; printf abc > t/sub/file; printf z > t/z");
  struct Case {
    const char* what;
    const char* call;
    const char* path;  // the entry that fails, below the folder
    bool lstatError;   // FileOps::Error("lstat", …); else the platform's error
  } cases[] = {
      {"the status of an entry", "lstat", "t/sub/file", true},
      {"reading a file in the tree", "read", "t/sub/file", false},
      {"reading a single file", "read", "t/z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string entry = folder_ / c.path;
    fail(c.call, EIO, 0, 1, entry.c_str());
    const std::string hashed = std::string(c.path) == "t/z" ? entry : folder_ / "t";
    try {
      (void)FileOps::sha256(hashed);
      ADD_FAILURE() << "no error";
    } catch (const FileOps::Error& error) {
      EXPECT_TRUE(c.lstatError) << error.what();
      EXPECT_EQ(error, FileOps::Error("lstat", entry, EIO));
    } catch (const std::system_error& error) {
      EXPECT_FALSE(c.lstatError) << error.what();
      EXPECT_EQ(error.code().value(), EIO);
      EXPECT_EQ(std::string(error.what()), "read failed for " + entry + ": Input/output error");
    }
    clear();
  }
}

// ---- renameExclusive on a volume without RENAME_NOREPLACE ----

TEST_F(Faults, RenameExclusiveFallbackKeepsItsPromise) {
  struct Case {
    const char* what;
    const char* setup;
    const char* source;
    const char* destination;
    const char* linkFailure;  // also make link() fail (a volume without hard links)
    int code;                 // 0: succeeds
    const char* after;        // the folder afterwards: name=content entries, sorted
  } cases[] = {
      {"file to a free name (link + unlink)", "printf A > a", "a", "b", nullptr, 0, "b=A"},
      {"file onto a file", "printf A > a; printf B > b", "a", "b", nullptr, EEXIST, "a=A b=B"},
      {"file onto a dangling link", "printf A > a; ln -s x b", "a", "b", nullptr, EEXIST,
       "a=A b=>x"},
      {"folder to a free name (check + rename)", "mkdir d; printf i > d/i", "d", "e", nullptr, 0,
       "e/i=i"},
      {"folder onto a folder", "mkdir d e", "d", "e", nullptr, EEXIST, "d/ e/"},
      {"no hard links: file to a free name", "printf A > a", "a", "b", "link", 0, "b=A"},
      {"no hard links: file onto a file", "printf A > a; printf B > b", "a", "b", "link", EEXIST,
       "a=A b=B"},
      {"missing source", "", "a", "b", nullptr, ENOENT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestFolder folder;
    run("cd " + shellQuoted(folder.path()) + " && " + (c.setup[0] ? c.setup : "true"));
    fail("renameat2", EINVAL);
    if (c.linkFailure) fail(c.linkFailure, EPERM);
    const auto error = fileOpsErrorOf(
        [&] { FileOps::renameExclusive(folder / c.source, folder / c.destination); });
    clear();
    if (c.code == 0) {
      EXPECT_FALSE(error) << error->what();
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(*error, FileOps::Error("rename", folder / c.destination, c.code));
    }
    const std::string listing =
        run("cd " + shellQuoted(folder.path()) +
            " && for f in $(find . -mindepth 1 | sort); do f=${f#./};"
            " if [ -L \"$f\" ]; then printf '%s=>%s ' \"$f\" \"$(readlink \"$f\")\";"
            " elif [ -d \"$f\" ]; then [ -z \"$(ls -A \"$f\")\" ] && printf '%s/ ' \"$f\";"
            " else printf '%s=%s ' \"$f\" \"$(cat \"$f\")\"; fi; done");
    EXPECT_EQ(listing, c.after + std::string(c.after[0] ? " " : ""));
  }
}

// On a volume that ignores case, "a.txt" and "A.txt" name one file: the fallback lets that rename
// through. Two hard links stand in for the two spellings here.
TEST_F(Faults, RenameExclusiveFallbackAllowsACaseOnlyChange) {
  writeFile(folder_ / "a.txt", "x");
  ASSERT_EQ(::link((folder_ / "a.txt").c_str(), (folder_ / "A.txt").c_str()), 0);
  ASSERT_EQ(::link((folder_ / "a.txt").c_str(), (folder_ / "b.txt").c_str()), 0);
  fail("renameat2", EINVAL, 0, 2);
  EXPECT_FALSE(
      fileOpsErrorOf([&] { FileOps::renameExclusive(folder_ / "a.txt", folder_ / "A.txt"); }));
  // The same file under a name that differs by more than case is an existing entry.
  EXPECT_EQ(fileOpsErrorOf([&] { FileOps::renameExclusive(folder_ / "a.txt", folder_ / "b.txt"); }),
            FileOps::Error("rename", folder_ / "b.txt", EEXIST));
}

TEST_F(Faults, RenameExclusiveFallbackUndoesTheLinkWhenTheSourceStays) {
  writeFile(folder_ / "a", "A");
  fail("renameat2", EINVAL);
  fail("unlink", EBUSY, 0, 1, "/a");
  EXPECT_EQ(fileOpsErrorOf([&] { FileOps::renameExclusive(folder_ / "a", folder_ / "b"); }),
            FileOps::Error("rename", folder_ / "b", EBUSY));
  clear();
  EXPECT_EQ(listNames(folder_.path()), Names{"a"});
}

TEST_F(Faults, RenameExclusivePassesOtherFailuresOn) {
  writeFile(folder_ / "a", "A");
  fail("renameat2", EACCES);
  EXPECT_EQ(fileOpsErrorOf([&] { FileOps::renameExclusive(folder_ / "a", folder_ / "b"); }),
            FileOps::Error("rename", folder_ / "b", EACCES));
  EXPECT_EQ(listNames(folder_.path()), Names{"a"});
}

// ---- swap on a volume without RENAME_EXCHANGE ----

TEST_F(Faults, SwapFallbackExchangesOrRollsBack) {
  struct Case {
    const char* what;
    int skip;             // renames that pass before the injected failure (-1: none fails)
    bool secondIsBlamed;  // the error names the second path, else the first
  } cases[] = {
      {"all three renames succeed", -1, false},
      {"moving the second aside fails", 0, true},
      {"moving the first into place fails", 1, true},
      {"moving the second into the first's place fails", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestFolder folder;
    writeFile(folder / "first", "1");
    ASSERT_EQ(::mkdir((folder / "second").c_str(), 0755), 0);
    writeFile(folder / "second/inner", "2");
    fail("renameat2", EOPNOTSUPP);
    if (c.skip >= 0) fail("rename", EIO, c.skip, 1);
    const auto error = fileOpsErrorOf([&] { FileOps::swap(folder / "first", folder / "second"); });
    clear();
    EXPECT_EQ(listNames(folder.path()), (Names{"first", "second"}));  // no swap temporary left
    if (c.skip < 0) {
      EXPECT_FALSE(error);
      EXPECT_EQ(readFile(folder / "second"), "1");
      EXPECT_EQ(readFile(folder / "first/inner"), "2");
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(*error,
                FileOps::Error("swap", folder / (c.secondIsBlamed ? "second" : "first"), EIO));
      EXPECT_EQ(readFile(folder / "first"), "1");
      EXPECT_EQ(readFile(folder / "second/inner"), "2");
    }
  }
}

TEST_F(Faults, SwapPassesOtherFailuresOn) {
  writeFile(folder_ / "a", "A");
  writeFile(folder_ / "b", "B");
  fail("renameat2", EXDEV);
  EXPECT_EQ(fileOpsErrorOf([&] { FileOps::swap(folder_ / "a", folder_ / "b"); }),
            FileOps::Error("swap", folder_ / "b", EXDEV));
  EXPECT_EQ(readFile(folder_ / "a"), "A");
}

// ---- durableWrite ----

// Both kinds of temporary: anonymous, and named where the file system has no anonymous files
// (played by making every O_TMPFILE open fail as such a file system does).
TEST_F(Faults, DurableWriteRemovesItsTemporaryOnEveryFailure) {
  struct Case {
    const char* what;
    const char* call;
    int error;
    int skip;
    const char* operation;  // nullptr: the platform's error (std::system_error)
    bool succeeds;
  } cases[] = {
      {"the disk fills while writing", "write", ENOSPC, 0, nullptr, false},
      {"flushing the temporary fails", "fsync", EIO, 0, "fsync", false},
      {"linking the anonymous temporary in fails", "linkat", EDQUOT, 0, "rename", false},
      {"the rename fails", "rename", EXDEV, 0, "rename", false},
      {"flushing the folder fails: ignored", "fsync", EIO, 1, nullptr, true},
  };
  for (const bool anonymous : {true, false}) {
    for (const auto& c : cases) {
      // With a named temporary no link is made: that failure cannot happen.
      if (!anonymous && std::string_view(c.call) == "linkat") continue;
      SCOPED_TRACE(std::string(anonymous ? "anonymous: " : "named: ") + c.what);
      TestFolder folder;
      const std::string destination = folder / "out.pdf";
      writeFile(destination, "old");
      if (!anonymous) fail("open-tmpfile", EOPNOTSUPP, 0, 1000, folder.path().c_str());
      // The link is tried twice (through /proc, then by descriptor): both must fail.
      const int count = std::string_view(c.call) == "linkat" ? 2 : 1;
      fail(c.call, c.error, c.skip, count, folder.path().c_str());
      std::string thrown;
      int code = 0;
      std::string operation, path;
      try {
        FileOps::durableWrite(std::string_view("new content"), destination);
      } catch (const FileOps::Error& error) {
        thrown = error.what();
        code = error.code();
        operation = error.operation();
        path = error.path();
      } catch (const std::system_error& error) {
        thrown = error.what();
        code = error.code().value();
        operation = "platform";
      }
      clear();
      EXPECT_EQ(listNames(folder.path()), Names{"out.pdf"}) << thrown;
      if (c.succeeds) {
        EXPECT_EQ(thrown, "");
        EXPECT_EQ(readFile(destination), "new content");
        continue;
      }
      EXPECT_EQ(readFile(destination), "old");
      EXPECT_EQ(code, c.error) << thrown;
      EXPECT_EQ(operation, c.operation ? c.operation : "platform") << thrown;
      if (operation == "rename") {
        EXPECT_EQ(path, destination);
      }
      if (operation == "fsync") {
        EXPECT_TRUE(std::regex_match(path, std::regex(".*/\\.out\\.pdf\\.[0-9A-F-]{36}\\.tmp")))
            << path;
      }
    }
  }
}

// Without anonymous files every temporary has a name from the start, so killed writers leave one
// behind in most rounds: the next write into the folder removes each.
TEST_F(Faults, KilledWritersWithNamedTemporariesLeaveNothingAfterTheNextWrite) {
  TestFolder folder;
  fail("open-tmpfile", EOPNOTSUPP, 0, 1 << 30, folder.path().c_str());
  const int rounds = 300;
  const int leftBehind = killWritersAtRandom(folder.path(), rounds, 777);
  clear();
  std::cout << "[ measured ] named temporaries: one was left in " << leftBehind << " of "
            << rounds << " kills, removed by the next write\n";
  // Most kills land inside a write; a fallback that never took effect would leave none.
  EXPECT_GT(leftBehind, rounds / 4);
}

// ---- fullSync ----

TEST_F(Faults, FullSyncStopsAtTheFirstFailedFlush) {
  run("set -e; cd " + shellQuoted(folder_.path()) + "; mkdir -p t/sub; printf x > t/sub/bad");
  fail("fsync", EIO, 0, 1, "/bad");
  EXPECT_EQ(fileOpsErrorOf([&] { FileOps::fullSync(folder_ / "t"); }),
            FileOps::Error("fsync", folder_ / "t/sub/bad", EIO));
}

// ---- cloneOrCopy ----

TEST_F(Faults, CloneOrCopyFallsBackToReadAndWrite) {
  run("head -c 3000000 /dev/urandom > " + shellQuoted(folder_ / "src"));
  fail("copy_file_range", ENOSYS, 0, 100);
  FileOps::cloneOrCopy(folder_ / "src", folder_ / "dst");
  clear();
  EXPECT_EQ(sha256sum(folder_ / "dst"), sha256sum(folder_ / "src"));
}

TEST_F(Faults, CloneOrCopyRemovesWhatItCreatedWhenItFails) {
  struct Case {
    const char* what;
    const char* source;
    const char* call;
    const char* pathContains;
  } cases[] = {
      {"a file whose data cannot be written", "tree/b/big", "copy_file_range", "copy"},
      {"a folder with one file that cannot be written", "tree", "copy_file_range", "copy/b/big"},
      {"a folder whose last write fails in the fallback", "tree", "write", "copy/z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestFolder folder;
    run("set -e; cd " + shellQuoted(folder.path()) +
        "; mkdir -p tree/a tree/b; printf 1 > tree/a/one; head -c 100000 /dev/urandom > tree/b/big;"
        " printf z > tree/z; chmod 555 tree/a");
    const Names before = listNames(folder.path());
    if (std::string(c.call) == "write") fail("copy_file_range", ENOSYS, 0, 100);
    fail(c.call, ENOSPC, 0, 1, c.pathContains);
    const auto error =
        fileOpsErrorOf([&] { FileOps::cloneOrCopy(folder / c.source, folder / "copy"); });
    clear();
    EXPECT_EQ(error, FileOps::Error("copyfile", folder / c.source, ENOSPC));
    EXPECT_EQ(listNames(folder.path()), before);
    EXPECT_EQ(readFile(folder / "tree/b/big").size(), 100000u);
  }
}
