// SPDX-License-Identifier: GPL-3.0-or-later
// The reader on files far larger than what it is asked for: a sparse 1.5 GiB file listed and read
// within a memory limit, a file truncated by another process while it is held, and streams that
// come back as slices of the bytes they were read from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "CorvalinBase/CompoundFile.h"
#include "support/ChildWithMemoryLimit.h"
#include "support/TempFolder.h"

using namespace CorvalinBase;
using Problem = CompoundFile::Problem;
using Node = CompoundFileWriter::Node;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t FREESECT = 0xFFFFFFFF;
constexpr std::uint32_t ENDOFCHAIN = 0xFFFFFFFE;
constexpr std::uint32_t FATSECT = 0xFFFFFFFD;
constexpr std::uint32_t DIFSECT = 0xFFFFFFFC;

std::string shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
  const int code = ::pclose(pipe);
  if (status) *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  return out;
}

ByteBuffer pattern(std::size_t length, std::uint8_t seed) {
  ByteBuffer out(length);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  return out;
}

// A 1.5 GiB compound file with 4096-byte sectors, written sparsely: only the header, directory,
// mini stream, mini FAT, FAT and DIFAT hold bytes; the big stream is a hole except for its last 8
// bytes. Laid out here by hand:
//   sector 0 directory (Root Entry, Big, Small), 1 mini stream, 2 mini FAT,
//   3 … 387 the 385 FAT sectors (109 listed in the header, 276 in the DIFAT sector),
//   388 the DIFAT sector, 389 … 393604 Big.
constexpr std::uint64_t S = 4096;
constexpr std::uint32_t fatSectors = 385;
constexpr std::uint32_t difatSector = 3 + fatSectors;
constexpr std::uint32_t bigStart = difatSector + 1;
constexpr std::uint64_t bigSize = std::uint64_t{3} << 29;  // 1.5 GiB
constexpr std::uint32_t bigSectors = static_cast<std::uint32_t>(bigSize / S);
constexpr std::uint32_t sectorCount = bigStart + bigSectors;
const std::string bigEnd = "BIG-END!";

void put32(ByteBuffer& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(ByteBuffer& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void writeSparseFile(const fs::path& path) {
  static_assert(fatSectors * (S / 4) >= sectorCount);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>((1 + std::uint64_t{sectorCount}) * S)), 0);
  auto write = [&](std::uint64_t offset, const ByteBuffer& bytes) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
  };
  auto at = [](std::uint64_t sector) { return (sector + 1) * S; };

  ByteBuffer header(S, 0);
  const std::uint8_t magic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::copy(std::begin(magic), std::end(magic), header.begin());
  put16(header, 24, 0x3E);
  put16(header, 26, 4);
  put16(header, 28, 0xFFFE);
  put16(header, 30, 12);
  put16(header, 32, 6);
  put32(header, 40, 1);            // directory sectors
  put32(header, 44, fatSectors);   // FAT sectors
  put32(header, 48, 0);            // first directory sector
  put32(header, 56, 4096);         // mini stream cutoff
  put32(header, 60, 2);            // first mini FAT sector
  put32(header, 64, 1);            // mini FAT sectors
  put32(header, 68, difatSector);  // first DIFAT sector
  put32(header, 72, 1);            // DIFAT sectors
  for (std::uint32_t k = 0; k < 109; ++k) put32(header, 76 + 4 * k, 3 + k);
  write(0, header);

  ByteBuffer directory(S, 0);
  for (std::size_t r = 0; r < S / 128; ++r) {
    for (int f = 68; f < 80; ++f) directory[r * 128 + f] = 0xFF;
  }
  auto entry = [&](std::size_t r, std::u16string_view name, std::uint8_t kind, std::uint32_t start,
                   std::uint32_t size, std::uint32_t right, std::uint32_t child) {
    const std::size_t o = r * 128;
    for (std::size_t k = 0; k < name.size(); ++k) put16(directory, o + 2 * k, name[k]);
    put16(directory, o + 64, static_cast<std::uint16_t>(2 * name.size() + 2));
    directory[o + 66] = kind;
    directory[o + 67] = 1;  // black
    put32(directory, o + 72, right);
    put32(directory, o + 76, child);
    put32(directory, o + 116, start);
    put32(directory, o + 120, size);
  };
  entry(0, u"Root Entry", 5, 1, 128, FREESECT, 1);
  entry(1, u"Big", 2, bigStart, static_cast<std::uint32_t>(bigSize), 2, FREESECT);
  entry(2, u"Small", 2, 0, 100, FREESECT, FREESECT);
  write(at(0), directory);

  ByteBuffer mini = pattern(100, 9);
  mini.resize(S, 0);
  write(at(1), mini);
  ByteBuffer miniFAT(S, 0xFF);
  put32(miniFAT, 0, 1);
  put32(miniFAT, 4, ENDOFCHAIN);
  write(at(2), miniFAT);

  ByteBuffer fat(fatSectors * S, 0xFF);
  for (std::uint32_t n = 0; n < 3; ++n) put32(fat, 4 * n, ENDOFCHAIN);
  for (std::uint32_t n = 3; n < difatSector; ++n) put32(fat, 4 * n, FATSECT);
  put32(fat, 4 * difatSector, DIFSECT);
  for (std::uint32_t n = bigStart; n + 1 < sectorCount; ++n) put32(fat, 4 * n, n + 1);
  put32(fat, 4 * (sectorCount - 1), ENDOFCHAIN);
  write(at(3), fat);

  ByteBuffer difat(S, 0xFF);
  for (std::uint32_t k = 109; k < fatSectors; ++k) put32(difat, 4 * (k - 109), 3 + k);
  put32(difat, S - 4, ENDOFCHAIN);
  write(at(difatSector), difat);

  write(at(bigStart) + bigSize - bigEnd.size(), ByteBuffer(bigEnd.begin(), bigEnd.end()));
  ::close(fd);
}

}  // namespace

TEST(CompoundFileLarge, SparseFileListsAndReadsWithinAMemoryLimit) {
  CorvalinTest::TempFolder dir("cfb-large");
  const fs::path file = dir.path() / "large.cfb";
  writeSparseFile(file);
  if (HasFatalFailure()) return;

  // What python3-olefile reads from the same file, as the independent expectation.
  int status = -1;
  const std::string olefile = shell(
      "/usr/bin/python3 -c \"import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); "
      "print(o.get_size('Big'), o.get_size('Small'), o.openstream('Small').read().hex())\" " +
          file.string() + " 2>&1",
      &status);
  if (status == 0) {
    const ByteBuffer small = pattern(100, 9);
    std::string hex;
    for (std::uint8_t b : small) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    EXPECT_EQ(olefile, std::to_string(bigSize) + " 100 " + hex + "\n");
  } else {
    ADD_FAILURE() << "python3-olefile could not read the file: " << olefile;
  }

  if (!CorvalinTest::memoryLimitAvailable) GTEST_SKIP() << "no address-space limit under ASan";
  const auto result = CorvalinTest::runWithMemoryLimit(64 << 20, [&]() -> std::string {
    const CompoundFile reader(file);
    if (reader.entries().size() != S / 128) return "entries";
    const auto big = reader.find("BIG", 0);
    if (!big || reader.entries()[static_cast<std::size_t>(*big)].size !=
                    static_cast<std::int64_t>(bigSize)) {
      return "Big's size";
    }
    const auto small = reader.stream("Small", 0);
    if (!small || small->copy() != pattern(100, 9)) return "Small's content";
    return "";
  });
  EXPECT_EQ(result.status, 0) << result.message;

  // The tool lists the file and writes all of Big out in a fraction of its size.
  const std::string tool = CORVALIN_BINARY_DIR "/corvalin";
  if (!fs::exists(tool)) return;
  const std::string limited = "ulimit -v 262144; exec " + tool + " cfb ";
  const std::string listing = shell("sh -c '" + limited + "list " + file.string() + "'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(listing.find("1  Big  stream  " + std::to_string(bigSize)), std::string::npos)
      << listing;
  const std::string tail =
      shell("sh -c '" + limited + "cat " + file.string() + " Big' | tail -c 8", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(tail, bigEnd);
}

TEST(CompoundFileLarge, FileTruncatedWhileHeldGivesProblems) {
  CompoundFileWriter writer;
  const ByteBuffer large = pattern(300000, 1), medium = pattern(5000, 2), small = pattern(10, 3);
  writer.root()->add(Node::stream("Large", large));
  writer.root()->add(Node::stream("Medium", medium));
  writer.root()->add(Node::stream("Small", small));
  const ByteBuffer bytes = writer.data();
  const ByteBuffer* contents[] = {nullptr, &large, &medium, &small};

  struct Case {
    std::uint64_t length;
    int cutOff;  // how many of the three streams lie (partly) beyond the new end
  };
  const Case cases[] = {
      {0, 3},
      {4096, 3},
      {bytes.size() / 2, 3},    // Large's first half is still there, the rest is gone
      {bytes.size() - 512, 0},  // only the FAT's last sector, read when the file was opened
  };
  CorvalinTest::TempFolder dir("cfb-large");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const fs::path file = dir.path() / "held.cfb";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    const CompoundFile reader(file);
    // Another process cuts the file while the reader holds it.
    ASSERT_EQ(std::system(("truncate -s " + std::to_string(c.length) + " " + file.string()).c_str()),
              0);
    int cutOff = 0;
    for (std::int64_t index = 1; index <= 3; ++index) {
      try {
        EXPECT_EQ(reader.stream(index).copy(), *contents[index]);
      } catch (const Problem& problem) {
        EXPECT_EQ(problem.kind(), Problem::Kind::fileCutOff) << problem.what();
        ++cutOff;
      }
      try {
        ByteBuffer piecewise;
        reader.readStream(index, [&](std::span<const std::uint8_t> piece) {
          piecewise.insert(piecewise.end(), piece.begin(), piece.end());
        });
        EXPECT_EQ(piecewise, *contents[index]);
      } catch (const Problem& problem) {
        EXPECT_EQ(problem.kind(), Problem::Kind::fileCutOff) << problem.what();
      }
    }
    EXPECT_EQ(cutOff, c.cutOff);
  }
}

TEST(CompoundFileLarge, ConsecutiveSectorsComeBackAsASliceOfTheBytes) {
  CompoundFileWriter writer;
  const ByteBuffer large = pattern(20000, 4), small = pattern(300, 5);
  writer.root()->add(Node::stream("Large", large));
  writer.root()->add(Node::stream("Small", small));
  const auto bytes = std::make_shared<const ByteBuffer>(writer.data());
  const ByteView whole(bytes);
  const CompoundFile reader(whole);
  struct Case {
    std::int64_t index;
    const ByteBuffer* content;
  };
  for (const Case& c : {Case{1, &large}, Case{2, &small}}) {
    SCOPED_TRACE(c.index);
    const ByteView stream = reader.stream(c.index);
    EXPECT_EQ(stream.copy(), *c.content);
    // Inside the buffer the reader was given: a view, not a copy.
    EXPECT_GE(stream.data(), bytes->data());
    EXPECT_LE(stream.data() + stream.size(), bytes->data() + bytes->size());
  }
}
