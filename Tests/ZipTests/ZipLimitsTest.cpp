// SPDX-License-Identifier: GPL-3.0-or-later
// The ZIP component at the edges of size and time: a container far larger than the memory the
// reader may use, a file truncated underneath a reader, declared sizes no reader may believe, the
// writer streaming into a file, and `corvalin zip create` killed at random moments.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "CorvalinBase/FileSource.h"
#include "CorvalinBase/ZipArchive.h"
#include "support/Command.h"

#if defined(__SANITIZE_ADDRESS__)
#define CORVALIN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVALIN_ASAN 1
#endif
#endif

namespace {

using namespace CorvalinBase;
namespace fs = std::filesystem;

using CorvalinTest::Ran;
using CorvalinTest::quote;

// What the command printed, errors included.
Ran run(const std::string& command) { return CorvalinTest::run(command, true); }

ByteBuffer bytesOf(std::string_view text) { return ByteBuffer(text.begin(), text.end()); }

void put16(ByteBuffer& b, std::uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void put32(ByteBuffer& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t zlibCRC(std::span<const std::uint8_t> data) {
  return static_cast<std::uint32_t>(crc32_z(0, data.data(), data.size()));
}

ByteBuffer zlibDeflate(const ByteBuffer& data) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  ByteBuffer out(deflateBound(&s, data.size()));
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// The fields of one entry as laid out by hand (central values; the local header agrees).
struct Record {
  std::string name;
  std::uint16_t method;
  std::uint32_t crc, compressed, size, offset;
};

ByteBuffer localHeader(const Record& r) {
  ByteBuffer b;
  put32(b, 0x04034B50);
  put16(b, 20);
  put16(b, 0);
  put16(b, r.method);
  put16(b, 0);
  put16(b, 0x21);
  put32(b, r.crc);
  put32(b, r.compressed);
  put32(b, r.size);
  put16(b, static_cast<std::uint16_t>(r.name.size()));
  put16(b, 0);
  b.insert(b.end(), r.name.begin(), r.name.end());
  return b;
}

// Central directory records and the end record for entries whose local parts end at cdOffset.
ByteBuffer directory(const std::vector<Record>& records, std::uint32_t cdOffset,
                     std::optional<std::uint16_t> count = {}) {
  ByteBuffer b;
  for (const auto& r : records) {
    put32(b, 0x02014B50);
    put16(b, 0x031E);
    put16(b, 20);
    put16(b, 0);
    put16(b, r.method);
    put16(b, 0);
    put16(b, 0x21);
    put32(b, r.crc);
    put32(b, r.compressed);
    put32(b, r.size);
    put16(b, static_cast<std::uint16_t>(r.name.size()));
    put16(b, 0);
    put16(b, 0);
    put16(b, 0);
    put16(b, 0);
    put32(b, 0x81A40000);
    put32(b, r.offset);
    b.insert(b.end(), r.name.begin(), r.name.end());
  }
  const auto size = static_cast<std::uint32_t>(b.size());
  put32(b, 0x06054B50);
  put16(b, 0);
  put16(b, 0);
  put16(b, count.value_or(static_cast<std::uint16_t>(records.size())));
  put16(b, count.value_or(static_cast<std::uint16_t>(records.size())));
  put32(b, size);
  put32(b, cdOffset);
  put16(b, 0);
  return b;
}

void writeAt(int fd, std::uint64_t offset, const ByteBuffer& bytes) {
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
}

void writeFile(const fs::path& path, const ByteBuffer& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Runs body in a child process whose address space may grow by at most `headroom` bytes beyond
// what it has when it starts (RLIMIT_AS, set by the child on itself). Returns the child's
// failures as text; empty when body returned normally within the limit. The limit is skipped
// under AddressSanitizer, whose shadow memory needs terabytes of address space.
std::string withinMemory(std::size_t headroom, const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
#ifdef CORVALIN_ASAN
    (void)headroom;
#else
    std::ifstream status("/proc/self/status");
    std::size_t vmKiB = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) vmKiB = std::stoull(line.substr(7));
    }
    const rlimit limit{vmKiB * 1024 + headroom, vmKiB * 1024 + headroom};
    ::setrlimit(RLIMIT_AS, &limit);
#endif
    std::string failure;
    try {
      failure = body();
    } catch (const std::exception& e) {
      failure = std::string("escaped: ") + e.what();
    }
    if (!failure.empty()) (void)!::write(pipeFds[1], failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0 && text.empty()) return "child failed";
  return text;
}

class ZipLimits : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("corvalin-zip-limits-" + newUUIDText());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

const fs::path corvalinTool = fs::path(CORVALIN_BINARY_DIR) / "corvalin";

// A sparse container: a 3.9 GiB stored entry (a hole on disk) and a small one after it. Listing
// it and reading the small entry must not touch the large one, within a few MiB of address space.
TEST_F(ZipLimits, HugeStoredEntryBesideASmallOne) {
  const fs::path zip = root_ / "huge.zip";
  const std::uint32_t bigSize = 4187593113u;  // 3.9 GiB
  // Never extracted here, so its CRC field need not be its checksum.
  const Record big{"big.bin", 0, 0, bigSize, bigSize, 0};
  const ByteBuffer bigHeader = localHeader(big);
  const ByteBuffer small = bytesOf("the small entry");
  const Record smallRecord{"small.txt", 0, zlibCRC(small),
                           static_cast<std::uint32_t>(small.size()),
                           static_cast<std::uint32_t>(small.size()),
                           static_cast<std::uint32_t>(bigHeader.size() + bigSize)};
  ByteBuffer smallPart = localHeader(smallRecord);
  smallPart.insert(smallPart.end(), small.begin(), small.end());
  const std::uint64_t cd = std::uint64_t{smallRecord.offset} + smallPart.size();
  {
    const int fd = ::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    writeAt(fd, 0, bigHeader);
    writeAt(fd, smallRecord.offset, smallPart);
    writeAt(fd, cd, directory({big, smallRecord}, static_cast<std::uint32_t>(cd)));
    ::close(fd);
  }
  // unzip, an independent reader, sees the layout as intended.
  const Ran listed = run("unzip -l " + quote(zip));
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find(std::to_string(bigSize) + "  "), std::string::npos) << listed.out;

  const std::string failure = withinMemory(16 << 20, [&]() -> std::string {
    const ZipReader reader(zip);
    if (reader.entries().size() != 2) return "entry count";
    if (reader.entries()[0].uncompressedSize != bigSize) return "big entry's size";
    if (reader.contents("small.txt") != small) return "small entry's contents";
    return "";
  });
  EXPECT_EQ(failure, "");

  if (!fs::exists(corvalinTool)) GTEST_SKIP() << "the corvalin tool is not built";
  // The tool too, under a shell limit of 256 MiB of address space (libraries included).
  struct Case {
    const char* args;
    const char* expected;
  } cases[] = {{"list", "big.bin"}, {"cat", "the small entry"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string command = std::string("ulimit -v 262144; ") + quote(corvalinTool) +
                                " zip " + c.args + " " + quote(zip) +
                                (std::string(c.args) == "cat" ? " small.txt" : "");
#ifndef CORVALIN_ASAN
    const Ran r = run(command);
#else
    const Ran r = run(command.substr(command.find(';') + 2));
#endif
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
  }
}

// Another process truncates the file while a reader holds it open: every later read fails with
// the reader's own error, never a signal, and what is still there stays readable.
TEST_F(ZipLimits, FileTruncatedUnderneathAReader) {
  std::mt19937 rng(5);
  ByteBuffer noise(1 << 20);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  ByteBuffer text;
  for (int i = 0; text.size() < (2 << 20); ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  ZipWriter writer;
  writer.add("first.txt", bytesOf("first"), false);
  writer.add("noise.bin", noise, false);
  writer.add("text.txt", text, true);
  const ByteBuffer zip = writer.finish();
  const fs::path path = root_ / "shrinking.zip";
  struct Case {
    const char* name;
    std::size_t keep;  // bytes left by the truncation
    const char* entry;
    std::optional<ZipError> error;
  } cases[] = {
      {"cut in the stored entry's data", 1000, "noise.bin", ZipError::corrupt("entry data")},
      {"cut in the deflated entry's data", zip.size() - 5000, "text.txt",
       ZipError::corrupt("entry data")},
      {"cut before every local header", 0, "first.txt", ZipError::corrupt("local header")},
      {"an entry before the cut still reads", 1000, "first.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, zip);
    const ZipReader reader(path);
    ASSERT_EQ(reader.entries().size(), 3u);
    ASSERT_EQ(run("truncate -s " + std::to_string(c.keep) + " " + quote(path)).status, 0);
    std::optional<ZipError> error;
    try {
      (void)reader.contents(c.entry);
    } catch (const ZipError& e) {
      error = e;
    }
    EXPECT_EQ(error, c.error);
  }
}

// Sizes and counts that claim far more than the input holds: each case ends with the content the
// stream really holds or with the reader's own error, within 32 MiB of address space.
TEST_F(ZipLimits, DeclaredSizesAreNotBelieved) {
  const ByteBuffer hello = bytesOf("hello, hello, hello, hello");
  const ByteBuffer packed = zlibDeflate(hello);
  const auto one = [&](std::uint32_t compressed, std::uint32_t size) {
    Record r{"e.txt", 8, zlibCRC(hello), compressed, size, 0};
    ByteBuffer b = localHeader(r);
    b.insert(b.end(), packed.begin(), packed.end());
    const ByteBuffer d = directory({r}, static_cast<std::uint32_t>(b.size()));
    b.insert(b.end(), d.begin(), d.end());
    return b;
  };
  // 65,534 records announced, none present; a name length reaching past the end.
  ByteBuffer manyAnnounced = directory({}, 0, 65534);
  ByteBuffer longName = one(static_cast<std::uint32_t>(packed.size()), 26);
  longName[longName.size() - 22 - 5 - 46 + 28] = 0xFF;
  longName[longName.size() - 22 - 5 - 46 + 29] = 0xFF;
  struct Case {
    const char* name;
    ByteBuffer zip;
    std::optional<ZipError> error;  // none: the content is hello
  } cases[] = {
      {"uncompressed size near 4 GiB", one(static_cast<std::uint32_t>(packed.size()), 0xFFFFFFF0),
       std::nullopt},
      {"compressed size near 4 GiB", one(0xFFFFFFF0, 26), ZipError::corrupt("entry data")},
      {"65,534 records announced in 22 bytes", manyAnnounced,
       ZipError::corrupt("central directory")},
      {"name length past the end", longName, ZipError::corrupt("name")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failure = withinMemory(32 << 20, [&]() -> std::string {
      try {
        const ZipReader reader(c.zip);
        const ByteBuffer content = reader.contents(reader.entries().at(0));
        if (c.error) return "no error";
        return content == hello ? "" : "wrong content";
      } catch (const ZipError& e) {
        return c.error && e == *c.error ? "" : std::string("unexpected ") + e.what();
      }
    });
    EXPECT_EQ(failure, "");
  }
  // A forged size hint to Deflate::inflate reserves nothing absurd either.
  EXPECT_EQ(withinMemory(32 << 20,
                         [&]() -> std::string {
                           return Deflate::inflate(packed, std::size_t{1} << 40) == hello
                                      ? ""
                                      : "wrong content";
                         }),
            "");
}

// The writer streams files into an open file: large files pass through in blocks (compressed
// when their first block compresses, stored at once when not), and other tools read the result.
TEST_F(ZipLimits, WriterStreamsIntoAFile) {
  std::mt19937 rng(9);
  ByteBuffer noise(20 << 20);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  ByteBuffer text;
  for (int i = 0; text.size() < (20 << 20); ++i) {
    const std::string line = "record " + std::to_string(i % 7919) + " of the log\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  writeFile(root_ / "noise.bin", noise);
  writeFile(root_ / "text.txt", text);
  const fs::path zip = root_ / "streamed.zip";
  {
    FileHandle file = FileHandle::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(file);
    ZipWriter writer(file, zip.string());
    writer.add("small.txt", bytesOf("small"));
    writer.addFile("noise.bin", *FileSource::open(root_ / "noise.bin"));
    writer.addFile("text.txt", *FileSource::open(root_ / "text.txt"), true, 4096);
    writer.addDirectory("folder");
    const std::uint64_t size = writer.close();
    EXPECT_EQ(size, fs::file_size(zip));
  }
  EXPECT_EQ(run("unzip -tqq " + quote(zip)).status, 0);
  const ZipReader reader(zip);
  ASSERT_EQ(reader.entries().size(), 4u);
  EXPECT_EQ(reader.entries()[1].method, 0);  // random data is stored without compressing it whole
  EXPECT_EQ(reader.entries()[2].method, 8);
  EXPECT_TRUE(reader.contents("noise.bin") == noise);
  EXPECT_TRUE(reader.contents("text.txt") == text);
  // python3's zipfile agrees on every size and checksum.
  const Ran python = run(
      "/usr/bin/python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(*[(i.filename, i.file_size) for i in z.infolist()])' " +
      quote(zip));
  EXPECT_EQ(python.status, 0) << python.out;
  EXPECT_NE(python.out.find("('text.txt', " + std::to_string(text.size()) + ")"),
            std::string::npos)
      << python.out;
}

// `corvalin zip create` killed with SIGKILL at random moments, dozens of times: the target folder
// then holds either nothing or a complete container that unzip accepts, and never a temporary.
// Bytes process `pid` has written so far, or nothing once it cannot be read (the process ended).
std::optional<long long> bytesWritten(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") return value;
  }
  return std::nullopt;
}

// The tree is small and the kills few, so the loop costs seconds; the kills are spread over a
// whole run's output by what the tool has written so far, not by time (which a loaded machine
// stretches unevenly), so they land while it starts, writes and replaces.
TEST_F(ZipLimits, CreateKilledAtRandomMoments) {
  if (!fs::exists(corvalinTool)) GTEST_SKIP() << "the corvalin tool is not built";
  const fs::path tree = root_ / "tree";
  fs::create_directories(tree / "sub");
  std::mt19937 rng(11);
  ByteBuffer noise(128 << 10);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  ByteBuffer text;
  for (int i = 0; text.size() < (64 << 10); ++i) {
    const std::string line = "entry " + std::to_string(i % 1013) + " of the tree\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  writeFile(tree / "noise.bin", noise);
  writeFile(tree / "text.txt", text);
  for (int i = 0; i < 8; ++i) writeFile(tree / "sub" / (std::to_string(i) + ".txt"), text);
  const fs::path outFolder = root_ / "out";
  fs::create_directories(outFolder);
  const fs::path out = outFolder / "out.zip";

  // How much one whole run writes, so the kills land across all of it.
  ASSERT_EQ(run(quote(corvalinTool) + " zip create " + quote(out) + " " + quote(tree)).status, 0);
  const auto whole = static_cast<long long>(fs::file_size(out));
  fs::remove(out);

#if defined(CORVALIN_ASAN)
  constexpr int attempts = 12;  // every run of the instrumented tool is several times slower
#else
  constexpr int attempts = 24;
#endif
  int complete = 0, nothing = 0, leftovers = 0;
  std::set<std::string> seen;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    SCOPED_TRACE(attempt);
    const pid_t child = ::fork();
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execl(corvalinTool.c_str(), "corvalin", "zip", "create", out.c_str(), tree.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    // Once it has written a share of up to twice a whole run's output: about half the kills come
    // after its end, so complete containers are checked as well as interrupted runs, and neither
    // outcome is left to the machine's speed.
    const auto share =
        static_cast<long long>(rng() % static_cast<unsigned long long>(2 * whole + 1));
    for (;;) {
      siginfo_t ended{};
      if (::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == child) {
        break;  // it finished first
      }
      const auto written = bytesWritten(child);
      if (!written || *written >= share) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    bool hasOut = false;
    for (const auto& e : fs::directory_iterator(outFolder)) {
      const std::string name = e.path().filename();
      if (name == "out.zip") {
        hasOut = true;
      } else if (!seen.count(name)) {
        // The temporary is anonymous until the instant it is linked in to be renamed over the
        // target; a kill in that instant leaves it named, and the next durable write into the
        // folder removes it (checked below). Anything more often means a named temporary.
        seen.insert(name);
        ++leftovers;
      }
    }
    if (!hasOut) {
      ++nothing;
      continue;
    }
    ASSERT_EQ(run("unzip -tqq " + quote(out)).status, 0) << "a broken container";
    ++complete;
    fs::remove(out);
  }
  // Both outcomes happened, or the kills did not land where they should.
  EXPECT_GT(complete, 0);
  EXPECT_GT(nothing, 0);
  EXPECT_LE(leftovers, 1) << "temporaries were left behind";
  // A whole run afterwards leaves the container alone in the folder.
  ASSERT_EQ(run(quote(corvalinTool) + " zip create " + quote(out) + " " + quote(tree)).status, 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outFolder)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"out.zip"});
}

}  // namespace
