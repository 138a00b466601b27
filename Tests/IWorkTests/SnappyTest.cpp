// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinBase/Snappy.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <snappy.h>

#include <random>
#include <string>

#include "IWorkTests/IWorkFixtures.h"

namespace {

using CorvalinBase::ByteBuffer;
using CorvalinBase::Snappy::Damaged;
using CorvalinBase::Snappy::decompress;
using IWorkFixtures::bytesOf;

std::string text(const ByteBuffer& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Case {
  const char* name;
  ByteBuffer block;
  std::optional<std::string> expected;  // absent: Damaged
};

// Blocks laid out by hand: preamble varint, then tags (low 2 bits the element type).
TEST(Snappy, HandLaidBlocks) {
  const std::vector<Case> cases = {
      {"single zero byte declares an empty output", {0x00}, ""},
      {"empty input", {}, std::nullopt},
      {"literal of exactly the declared length", {0x05, 0x10, 'h', 'e', 'l', 'l', 'o'}, "hello"},
      {"literal one short of the declared length", {0x05, 0x0C, 'h', 'e', 'l', 'l'}, std::nullopt},
      {"literal one past the declared length", {0x05, 0x14, 'h', 'e', 'l', 'l', 'o', '!'},
       std::nullopt},
      {"literal length in one extra byte (tag 0xF0)", {0x03, 0xF0, 0x02, 'a', 'b', 'c'}, "abc"},
      {"literal length in four extra bytes (tag 0xFC)",
       {0x03, 0xFC, 0x02, 0x00, 0x00, 0x00, 'a', 'b', 'c'}, "abc"},
      {"literal extra length bytes cut off", {0x03, 0xF4, 0x02}, std::nullopt},
      {"literal bytes run past the input", {0x05, 0x10, 'h', 'e'}, std::nullopt},
      // 0x19: type 1, length (6 & 7) + 4 = 10, offset high bits 0; then offset low byte 1.
      {"overlapping copy repeats the last byte", {0x0B, 0x00, 'a', 0x19, 0x01}, "aaaaaaaaaaa"},
      // Literal "abc" then type 2 (tag (7 << 2) | 2: length 8) at offset 3.
      {"overlapping copy repeats a 3-byte pattern", {0x0B, 0x08, 'a', 'b', 'c', 0x1E, 0x03, 0x00},
       "abcabcabcab"},
      // Type 3 (tag (1 << 2) | 3: length 2) at offset 2 given in four bytes.
      {"copy with 4-byte offset", {0x04, 0x04, 'x', 'y', 0x07, 0x02, 0x00, 0x00, 0x00}, "xyxy"},
      // Type 1 with offset high bits: tag (1 << 5) | (0 << 2) | 1 = 0x21, offset 256 + 0.
      {"1-byte-offset copy reaching 256 back",
       [] {
         ByteBuffer b{0x84, 0x02, 0xFC, 0xFF, 0x00, 0x00, 0x00};  // 260 declared, literal 256
         for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
         b.push_back(0x21);
         b.push_back(0x00);
         return b;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
         return s + std::string("\x00\x01\x02\x03", 4);
       }()},
      // Type 1 with all three high bits: tag (7 << 5) | 1 = 0xE1 and low byte 0xFF, offset 2047;
      // once with input behind it, once as the block's last element.
      {"1-byte-offset copies reaching 2047 back",
       [] {
         ByteBuffer b{0x89, 0x10, 0xF4, 0xFF, 0x07};  // 2057 declared, literal 2048
         for (int i = 0; i < 2048; ++i) b.push_back(static_cast<std::uint8_t>(i % 251));
         const ByteBuffer tail{0xE1, 0xFF, 0x00, 'z', 0xE1, 0xFF};
         b.insert(b.end(), tail.begin(), tail.end());
         return b;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 2048; ++i) s.push_back(static_cast<char>(i % 251));
         s += s.substr(1, 4) + "z";
         return s + s.substr(6, 4);
       }()},
      {"copy with offset 0", {0x0B, 0x00, 'a', 0x19, 0x00}, std::nullopt},
      {"copy reaching before the output", {0x0B, 0x00, 'a', 0x19, 0x02}, std::nullopt},
      {"copy past the declared length", {0x05, 0x00, 'a', 0x19, 0x01}, std::nullopt},
      {"type-1 copy tag as the last byte", {0x0B, 0x00, 'a', 0x19}, std::nullopt},
      {"type-2 copy offset cut off", {0x03, 0x00, 'a', 0x06, 0x01}, std::nullopt},
      {"type-3 copy offset cut off", {0x03, 0x00, 'a', 0x07, 0x01, 0x00, 0x00}, std::nullopt},
      {"preamble whose fifth byte has its high bit set",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
      {"preamble cut off", {0x80}, std::nullopt},
      {"five-byte preamble declaring 32 GiB with nothing behind it",
       {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, std::nullopt},
      {"five-byte preamble declaring 0 is accepted", {0x80, 0x80, 0x80, 0x80, 0x00}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      EXPECT_EQ(text(decompress(c.block)), *c.expected);
      EXPECT_NO_THROW(CorvalinBase::Snappy::check(c.block));
    } else {
      EXPECT_THROW((void)decompress(c.block), Damaged);
      EXPECT_THROW(CorvalinBase::Snappy::check(c.block), Damaged);
    }
  }
}

std::vector<std::string> samples() {
  std::mt19937 random(7);
  std::vector<std::string> out = {"", "a", std::string(100000, 'z')};
  std::string noise;
  for (int i = 0; i < 70000; ++i) noise.push_back(static_cast<char>(random()));
  out.push_back(noise);
  std::string prose;
  const char* words[] = {"snappy ", "archive ", "object ", "record ", "chunk ", "keynote\n"};
  while (prose.size() < 200000) prose += words[random() % 6];
  out.push_back(prose);
  std::string mixed;  // short periods exercise the overlapping copy paths
  for (int i = 0; mixed.size() < 150000; ++i) {
    const std::size_t period = 1 + random() % 20;
    const std::string unit = noise.substr(random() % 1000, period);
    for (int k = 0; k < 1 + static_cast<int>(random() % 40); ++k) mixed += unit;
    mixed += noise.substr(random() % 60000, random() % 30);
  }
  out.push_back(mixed);
  return out;
}

// The snappy library's own compressor is the independent producer of valid blocks.
TEST(Snappy, DecodesWhatTheSnappyLibraryWrites) {
  for (const std::string& sample : samples()) {
    SCOPED_TRACE(sample.size());
    const ByteBuffer block = IWorkFixtures::snappyCompress(sample);
    EXPECT_EQ(text(decompress(block)), sample);
    EXPECT_EQ(CorvalinBase::Snappy::decompressedLength(block), sample.size());
  }
}

// A strict prefix always lacks part of an element, so it can never reach the declared length.
TEST(Snappy, EveryTruncatedPrefixIsDamaged) {
  std::string sample = "The quick brown fox jumps over the lazy dog; the lazy dog sleeps. ";
  sample += sample + sample + "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const ByteBuffer block = IWorkFixtures::snappyCompress(sample);
  for (std::size_t length = 0; length < block.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_THROW((void)decompress(std::span(block).first(length)), Damaged);
    EXPECT_THROW(CorvalinBase::Snappy::check(std::span(block).first(length)), Damaged);
  }
}

// Damaged blocks are judged exactly as the snappy library judges them (for the lengths it can
// represent): one random byte of a valid block changed at a time.
TEST(Snappy, AgreesWithTheSnappyLibraryOnMutatedBlocks) {
  std::mt19937 random(11);
  const auto all = samples();
  for (int round = 0; round < 3000; ++round) {
    const std::string& sample = all[1 + round % (all.size() - 1)];
    const std::string part = sample.substr(0, 2000);
    ByteBuffer block = IWorkFixtures::snappyCompress(part);
    block[random() % block.size()] = static_cast<std::uint8_t>(random());
    std::string reference;
    const bool valid = snappy::Uncompress(reinterpret_cast<const char*>(block.data()),
                                          block.size(), &reference);
    SCOPED_TRACE(round);
    if (valid) {
      EXPECT_EQ(text(decompress(block)), reference);
      EXPECT_NO_THROW(CorvalinBase::Snappy::check(block));
    } else {
      EXPECT_THROW((void)decompress(block), Damaged);
      EXPECT_THROW(CorvalinBase::Snappy::check(block), Damaged);
    }
  }
}

// A block claiming 2^32 bytes needs about 200 MB of input before the density bound alone would
// refuse it; the input is an untouched anonymous mapping, so it costs address space only.
TEST(Snappy, DeclaredLengthAbove32BitsIsRefused) {
  constexpr std::size_t size = (std::size_t{1} << 32) * 3 / 64 + 4096;
  void* mapping =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* block = static_cast<std::uint8_t*>(mapping);
  struct Case {
    std::uint64_t declared;
    bool refused;
  };
  for (const Case c : {Case{0xFFFFFFFF, false}, Case{0x100000000, true}, Case{0x7FFFFFFFF, true}}) {
    SCOPED_TRACE(c.declared);
    std::uint64_t value = c.declared;
    std::size_t used = 0;
    do {
      block[used++] = static_cast<std::uint8_t>((value & 0x7F) | (value > 0x7F ? 0x80 : 0));
      value >>= 7;
    } while (value != 0);
    const std::span<const std::uint8_t> input(block, size);
    if (c.refused) {
      EXPECT_THROW((void)CorvalinBase::Snappy::decompressedLength(input), Damaged);
      EXPECT_THROW((void)decompress(input), Damaged);
    } else {
      EXPECT_EQ(CorvalinBase::Snappy::decompressedLength(input), c.declared);
    }
  }
  ::munmap(mapping, size);
}

TEST(Snappy, DecompressIntoChecksTheOutputSize) {
  const ByteBuffer block{0x05, 0x10, 'h', 'e', 'l', 'l', 'o'};
  ByteBuffer exact(5), wrong(6);
  CorvalinBase::Snappy::decompressInto(block, exact);
  EXPECT_EQ(text(exact), "hello");
  EXPECT_THROW(CorvalinBase::Snappy::decompressInto(block, wrong), Damaged);
}

}  // namespace
