// SPDX-License-Identifier: GPL-3.0-or-later
// iWork reading within a memory limit: a document whose media entry dwarfs its index is recognised
// and opened without reading the media, and archives that declare huge lengths fail as damaged
// without reserving what they declare.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "CorvalinBase/IWorkArchive.h"
#include "CorvalinBase/Snappy.h"
#include "IWorkTests/IWorkFixtures.h"
#include "support/ChildWithMemoryLimit.h"
#include "support/TempFolder.h"

namespace {

using CorvalinBase::ByteBuffer;
using CorvalinBase::IWorkObjects;
using CorvalinBase::ZipReader;
using CorvalinBase::IWorkPackage::App;
using CorvalinBase::IWorkPackage::Problem;
namespace fs = std::filesystem;
namespace IWorkPackage = CorvalinBase::IWorkPackage;

std::string shell(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
  const int code = ::pclose(pipe);
  *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  return out;
}

void put(ByteBuffer& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A stored ZIP container written by hand with pwrite: entries given as bytes are written, an entry
// given only a size is a hole of zero bytes (a sparse file), its CRC-32 computed for zeros.
struct SparseEntry {
  std::string name;
  ByteBuffer bytes;
  std::uint64_t zeros = 0;  // when bytes is empty: the size of the hole
};

void writeSparseZip(const fs::path& path, const std::vector<SparseEntry>& entries) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ByteBuffer central;
  std::uint64_t offset = 0;
  auto write = [&](const ByteBuffer& bytes, std::uint64_t at) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
  };
  for (const SparseEntry& entry : entries) {
    const std::uint64_t size = entry.bytes.empty() ? entry.zeros : entry.bytes.size();
    std::uint32_t crc;
    if (entry.bytes.empty()) {
      const ByteBuffer mebibyte(1 << 20, 0);
      const uLong piece = ::crc32(0, mebibyte.data(), static_cast<uInt>(mebibyte.size()));
      uLong whole = ::crc32(0, nullptr, 0);
      for (std::uint64_t done = 0; done < size; done += mebibyte.size()) {
        whole = ::crc32_combine(whole, piece, static_cast<z_off_t>(mebibyte.size()));
      }
      crc = static_cast<std::uint32_t>(whole);
    } else {
      crc = static_cast<std::uint32_t>(
          ::crc32(0, entry.bytes.data(), static_cast<uInt>(entry.bytes.size())));
    }
    ByteBuffer local;
    put(local, 0x04034b50, 4);
    put(local, 20, 2);      // version needed
    put(local, 0x0800, 2);  // UTF-8 name
    put(local, 0, 2);       // stored
    put(local, 0, 4);       // time, date
    put(local, crc, 4);
    put(local, size, 4);
    put(local, size, 4);
    put(local, entry.name.size(), 2);
    put(local, 0, 2);
    local.insert(local.end(), entry.name.begin(), entry.name.end());
    write(local, offset);
    if (!entry.bytes.empty()) write(entry.bytes, offset + local.size());

    put(central, 0x02014b50, 4);
    put(central, 0x0314, 2);  // made by: Unix
    put(central, 20, 2);
    put(central, 0x0800, 2);
    put(central, 0, 2);
    put(central, 0, 4);
    put(central, crc, 4);
    put(central, size, 4);
    put(central, size, 4);
    put(central, entry.name.size(), 2);
    put(central, 0, 2);              // extra
    put(central, 0, 2);              // comment
    put(central, 0, 2);              // disk
    put(central, 0, 2);              // internal attributes
    put(central, 0100644u << 16, 4);  // external attributes
    put(central, offset, 4);
    central.insert(central.end(), entry.name.begin(), entry.name.end());
    offset += local.size() + size;
  }
  ByteBuffer end;
  put(end, 0x06054b50, 4);
  put(end, 0, 4);
  put(end, entries.size(), 2);
  put(end, entries.size(), 2);
  put(end, central.size(), 4);
  put(end, offset, 4);
  put(end, 0, 2);
  central.insert(central.end(), end.begin(), end.end());
  write(central, offset);
  ::close(fd);
}

}  // namespace

TEST(IWorkLarge, DocumentWithALargeMediaEntryOpensWithinAMemoryLimit) {
  CorvalinTest::TempFolder dir("iwork-large");
  const fs::path file = dir.path() / "Deck.key";
  constexpr std::uint64_t movieSize = std::uint64_t{1} << 30;
  const ByteBuffer document = IWorkFixtures::iwaFile(
      IWorkFixtures::record(1, 1, IWorkFixtures::documentMessage("Deck", 2)));
  const ByteBuffer slide =
      IWorkFixtures::iwaFile(IWorkFixtures::record(2, 5, IWorkFixtures::documentMessage("One")));
  writeSparseZip(file, {{"Data/movie-1.mov", {}, movieSize},
                        {"Index/Document.iwa", document},
                        {"Index/Slide-1.iwa", slide}});
  if (HasFatalFailure()) return;

  // unzip, reading the same container, as the independent view of its entries.
  int status = -1;
  const std::string listing = shell("unzip -l " + file.string(), &status);
  ASSERT_EQ(status, 0) << listing;
  EXPECT_NE(listing.find(std::to_string(movieSize) + "  "), std::string::npos) << listing;
  EXPECT_NE(listing.find("3 files"), std::string::npos) << listing;

  if (!CorvalinTest::memoryLimitAvailable) GTEST_SKIP() << "no address-space limit under ASan";
  const auto result = CorvalinTest::runWithMemoryLimit(64 << 20, [&]() -> std::string {
    const ZipReader zip(file);
    if (zip.entries().size() != 3) return "entries";
    if (IWorkPackage::app(zip) != App::keynote) return "app";
    const auto content = IWorkPackage::open(zip);
    const auto* objects = std::get_if<IWorkObjects>(&content);
    if (!objects || objects->byID().size() != 2) return "objects";
    if ((*objects)[(*objects)[1]->message.reference(2)]->type != 5) return "reference";
    return "";
  });
  EXPECT_EQ(result.status, 0) << result.message;

  const char* tool = std::getenv("CORVALIN_TOOL");
  if (!tool) return;
  const std::string info =
      shell("sh -c 'ulimit -v 262144; exec " + std::string(tool) + " iwork info " +
                file.string() + "'",
            &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(info.find("app: keynote"), std::string::npos) << info;
}

// An archive whose record stream is several MiB (its buffer then comes from the system, not the
// heap): every object is indexed, and objects taken out keep reading after the index is gone.
TEST(IWorkLarge, ArchiveOfSeveralMebibytesIsIndexedWhole) {
  constexpr std::uint64_t count = 60000;  // about 3.5 MiB of records
  std::string stream;
  for (std::uint64_t id = 1; id <= count; ++id) {
    const std::string title = "object " + std::to_string(id) + std::string(40, 'x');
    stream += IWorkFixtures::record(id, 7, IWorkFixtures::documentMessage(title, id + 1));
  }
  ASSERT_GT(stream.size(), std::size_t{3} << 20);
  std::optional<IWorkObjects::Object> first, last;
  {
    const IWorkObjects index(
        ZipReader(IWorkFixtures::zipOf({{"Index/Document.iwa", IWorkFixtures::iwaFile(stream)}})));
    ASSERT_EQ(index.byID().size(), count);
    first = index[1];
    last = index[count];
  }
  ASSERT_TRUE(first && last);
  EXPECT_EQ(first->message.string(1), "object 1" + std::string(40, 'x'));
  EXPECT_EQ(first->message.reference(2), 2u);
  EXPECT_EQ(last->message.string(1), "object " + std::to_string(count) + std::string(40, 'x'));
  EXPECT_EQ(last->message.reference(2), count + 1);
}

TEST(IWorkLarge, HugeDeclaredLengthsFailWithinAMemoryLimit) {
  if (!CorvalinTest::memoryLimitAvailable) GTEST_SKIP() << "no address-space limit under ASan";
  // A Snappy block of one literal 'a' and k copies of 64 bytes at offset 1: 3 input bytes per 64
  // output bytes, the densest the format allows, declaring 20 bytes more than it produces.
  auto denseBlock = [](std::size_t k) {
    ByteBuffer block;
    std::uint64_t declared = 1 + 64 * k + 20;
    do {
      block.push_back(static_cast<std::uint8_t>((declared & 0x7F) | (declared > 0x7F ? 0x80 : 0)));
      declared >>= 7;
    } while (declared != 0);
    block.push_back(0x00);  // literal of 1
    block.push_back('a');
    for (std::size_t i = 0; i < k; ++i) {
      block.push_back((63 << 2) | 2);  // copy of 64, 2-byte offset
      block.push_back(1);
      block.push_back(0);
    }
    return block;
  };
  // 20 chunks of 3 MB, each claiming 64 MB: 1.3 GB declared in all.
  ByteBuffer dense;
  const ByteBuffer denseChunk = IWorkFixtures::chunk(denseBlock(1000000));
  for (int i = 0; i < 20; ++i) dense.insert(dense.end(), denseChunk.begin(), denseChunk.end());
  const ByteBuffer denseZip = IWorkFixtures::zipOf({{"Index/Document.iwa", dense}});

  struct Case {
    const char* claim;
    std::function<void()> read;  // must throw the component's own error
  };
  const Case cases[] = {
      {"chunks claiming 1.3 GB, every one 20 bytes short",
       [&] { (void)IWorkObjects::parse(dense); }},
      {"the same archive in a container", [&] { (void)IWorkObjects(ZipReader(denseZip)); }},
      {"a Snappy preamble claiming 4 GiB - 1 over three bytes",
       [] {
         const ByteBuffer block{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 'a'};
         (void)CorvalinBase::Snappy::decompress(block);
       }},
      {"a chunk length of 16 MiB in a 10-byte file",
       [] { (void)IWorkObjects::parse(ByteBuffer{0, 0xFF, 0xFF, 0xFF, 1, 0, 'a', 0, 0, 0}); }},
      {"a record header length of 2^34",
       [] {
         const std::string stream("\x80\x80\x80\x80\x40\x08\x01", 7);
         (void)IWorkObjects::parse(IWorkFixtures::iwaFile(stream));
       }},
      {"a payload length of 2^62",
       [] {
         // Header: field 1 = 1; field 2 = descriptor {field 1 = 1, field 3 = 2^62}.
         const std::string descriptor("\x08\x01\x18\x80\x80\x80\x80\x80\x80\x80\x80\x40", 12);
         const std::string header = std::string("\x08\x01\x12", 3) +
                                    static_cast<char>(descriptor.size()) + descriptor;
         const std::string stream = static_cast<char>(header.size()) + header;
         (void)IWorkObjects::parse(IWorkFixtures::iwaFile(stream));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claim);
    const auto result = CorvalinTest::runWithMemoryLimit(256 << 20, [&]() -> std::string {
      try {
        c.read();
        return "no error";
      } catch (const Problem& problem) {
        if (problem.kind() != Problem::Kind::damaged) return problem.what();
      } catch (const CorvalinBase::Snappy::Damaged&) {
      }
      return "";
    });
    EXPECT_EQ(result.status, 0) << result.message;
  }
}
