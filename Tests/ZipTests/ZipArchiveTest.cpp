// SPDX-License-Identifier: GPL-3.0-or-later
// ZipError, Deflate, CRC32, ZipReader and ZipWriter against independent expectations: containers
// laid out byte by byte here, zlib's own encoder and checksum, published check values.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>

#include "CorvalinBase/ZipArchive.h"
#include "CorvalinBase/internal/ZipEngine.h"

namespace {

using namespace CorvalinBase;

ByteBuffer bytesOf(std::string_view text) { return ByteBuffer(text.begin(), text.end()); }

ByteBuffer randomBytes(std::size_t size, unsigned seed = 1) {
  std::mt19937 rng(seed);
  ByteBuffer out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Text-like bytes that compress well but not trivially.
ByteBuffer textBytes(std::size_t size) {
  static const char* words[] = {"alpha ", "beta ", "gamma\n", "delta ", "epsilon ", "zeta\t"};
  std::mt19937 rng(7);
  ByteBuffer out;
  while (out.size() < size) {
    const std::string_view w = words[rng() % 6];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(size);
  return out;
}

// A raw DEFLATE stream made by zlib, an encoder independent of the one under test.
ByteBuffer zlibDeflate(const ByteBuffer& data, int level = 6) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  ByteBuffer out(deflateBound(&s, data.size()));
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// A raw DEFLATE stream decoded by zlib, a decoder independent of the ones under test: the output,
// and whether the stream ended exactly at the end of its bytes.
std::pair<ByteBuffer, bool> zlibInflate(const ByteBuffer& stream) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
  ByteBuffer out;
  std::uint8_t piece[65536];
  s.next_in = const_cast<Bytef*>(stream.data());
  s.avail_in = static_cast<uInt>(stream.size());
  int status = Z_OK;
  while (status == Z_OK) {
    s.next_out = piece;
    s.avail_out = sizeof piece;
    status = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), piece, piece + (sizeof piece - s.avail_out));
  }
  const bool ended = status == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  return {out, ended};
}

std::uint32_t zlibCRC(const ByteBuffer& data) {
  return static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

template <typename F>
std::optional<ZipError> errorOf(F&& f) {
  try {
    f();
  } catch (const ZipError& e) {
    return e;
  }
  return std::nullopt;
}

// MARK: hand-laid records

void put16(ByteBuffer& b, std::uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void put32(ByteBuffer& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putBytes(ByteBuffer& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void putBytes(ByteBuffer& b, const ByteBuffer& s) { b.insert(b.end(), s.begin(), s.end()); }

struct RawEntry {
  std::string name;
  std::uint16_t method = 0;
  ByteBuffer payload;       // the bytes after the local header
  std::uint32_t crc = 0;    // central directory value
  std::uint32_t size = 0;   // uncompressed size in the central directory
  std::uint16_t flags = 0;  // central directory flags
  bool descriptor = false;  // zeros in the local header, data descriptor after the data
  std::uint32_t localSignature = 0x04034B50;
};

RawEntry stored(std::string name, std::string_view text) {
  RawEntry e;
  e.name = std::move(name);
  e.payload = bytesOf(text);
  e.crc = zlibCRC(e.payload);
  e.size = static_cast<std::uint32_t>(text.size());
  return e;
}

RawEntry deflated(std::string name, const ByteBuffer& data) {
  RawEntry e;
  e.name = std::move(name);
  e.method = 8;
  e.payload = zlibDeflate(data);
  e.crc = zlibCRC(data);
  e.size = static_cast<std::uint32_t>(data.size());
  return e;
}

struct Layout {
  ByteBuffer bytes;
  std::vector<std::uint32_t> offsets;
};

// Local headers and data, central directory, end record (count, offset and comment overridable).
ByteBuffer container(const std::vector<RawEntry>& entries, std::string_view comment = "",
                     std::optional<std::uint16_t> count = {},
                     std::optional<std::uint32_t> directoryOffset = {}) {
  ByteBuffer out;
  std::vector<std::uint32_t> offsets;
  for (const auto& e : entries) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    put32(out, e.localSignature);
    put16(out, 20);                         // version needed
    put16(out, e.descriptor ? 0x0008 : 0);  // flags
    put16(out, e.method);
    put16(out, 0);     // time
    put16(out, 0x21);  // date 1980-01-01
    put32(out, e.descriptor ? 0 : e.crc);
    put32(out, e.descriptor ? 0 : static_cast<std::uint32_t>(e.payload.size()));
    put32(out, e.descriptor ? 0 : e.size);
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 0);  // extra length
    putBytes(out, e.name);
    putBytes(out, e.payload);
    if (e.descriptor) {
      put32(out, 0x08074B50);
      put32(out, e.crc);
      put32(out, static_cast<std::uint32_t>(e.payload.size()));
      put32(out, e.size);
    }
  }
  const auto cd = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    put32(out, 0x02014B50);
    put16(out, 0x031E);  // made by
    put16(out, 20);      // needed
    put16(out, e.flags | (e.descriptor ? 0x0008 : 0));
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, e.crc);
    put32(out, static_cast<std::uint32_t>(e.payload.size()));
    put32(out, e.size);
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 4);  // an extra field the reader skips
    put16(out, 3);  // and a comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, offsets[i]);
    putBytes(out, e.name);
    putBytes(out, ByteBuffer{0xFE, 0xCA, 0x00, 0x00});
    putBytes(out, "abc");
  }
  const auto cdSize = static_cast<std::uint32_t>(out.size() - cd);
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, count.value_or(static_cast<std::uint16_t>(entries.size())));
  put16(out, count.value_or(static_cast<std::uint16_t>(entries.size())));
  put32(out, cdSize);
  put32(out, directoryOffset.value_or(cd));
  put16(out, static_cast<std::uint16_t>(comment.size()));
  putBytes(out, comment);
  return out;
}

// MARK: ZipError

TEST(ZipError, DescriptionsAndEquality) {
  struct Case {
    ZipError error;
    const char* text;
  } cases[] = {
      {ZipError::unsupported("ZIP64"), "unsupported ZIP feature: ZIP64"},
      {ZipError::corrupt("deflate data"), "damaged ZIP container: deflate data"},
      {ZipError::missingEntry("a/b.xml"),
       "\xE2\x80\x9C"
       "a/b.xml\xE2\x80\x9D is missing from the container"},
      {ZipError::notAZip(), "not a ZIP container"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.description(), c.text);
  }
  EXPECT_EQ(ZipError::corrupt("name"), ZipError::corrupt("name"));
  EXPECT_FALSE(ZipError::corrupt("name") == ZipError::unsupported("name"));
  EXPECT_FALSE(ZipError::corrupt("name") == ZipError::corrupt("entry data"));
}

// MARK: CRC32

TEST(CRC32, TableAndCheckValues) {
  // Published entries of the reflected 0xEDB88320 table.
  EXPECT_EQ(CRC32::table[0], 0u);
  EXPECT_EQ(CRC32::table[1], 0x77073096u);
  EXPECT_EQ(CRC32::table[128], 0xEDB88320u);
  EXPECT_EQ(CRC32::table[255], 0x2D02EF8Du);
  EXPECT_EQ(CRC32::checksum({}), 0u);
  EXPECT_EQ(CRC32::checksum(bytesOf("123456789")), 0xCBF43926u);
  EXPECT_EQ(CRC32::checksum(bytesOf("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

// The fast checksum must agree with zlib's for every length and start alignment around the
// folding engine's block sizes (a tail or head handled wrongly shows up at one of them).
TEST(CRC32, AgreesWithZlibAtEveryLengthAndAlignment) {
  const ByteBuffer data = randomBytes(5000);
  for (std::size_t start = 0; start < 8; ++start) {
    for (std::size_t length : {1,  2,   3,   7,   15,  16,  17,  31,   32,   33,   63,   64,
                               65, 127, 128, 129, 255, 256, 257, 1023, 1024, 4095, 4096, 4991}) {
      SCOPED_TRACE(testing::Message() << "start " << start << " length " << length);
      const ByteBuffer part(data.begin() + start, data.begin() + start + length);
      EXPECT_EQ(CRC32::checksum(std::span(data.data() + start, length)), zlibCRC(part));
    }
  }
}

// MARK: Deflate

TEST(Deflate, EmptyInputs) {
  EXPECT_TRUE(Deflate::inflate({}).empty());
  EXPECT_TRUE(Deflate::inflate({}, 1000).empty());
  const ByteBuffer stream = Deflate::deflate({});
  EXPECT_FALSE(stream.empty());
  EXPECT_TRUE(Deflate::inflate(stream).empty());
}

// Round trips across several output chunks, with hints far from the truth in both directions,
// and zlib's streams of the same data (an independent encoder).
TEST(Deflate, RoundTripsAndHints) {
  const ByteBuffer inputs[] = {textBytes(300000), randomBytes(200000), ByteBuffer(1 << 20, 0),
                               bytesOf("x")};
  for (const auto& input : inputs) {
    SCOPED_TRACE(testing::Message() << "size " << input.size());
    const ByteBuffer ours = Deflate::deflate(input);
    const ByteBuffer theirs = zlibDeflate(input);
    for (const ByteBuffer* stream : {&ours, &theirs}) {
      EXPECT_EQ(Deflate::inflate(*stream), input);
      EXPECT_EQ(Deflate::inflate(*stream, 0), input);
      EXPECT_EQ(Deflate::inflate(*stream, 1), input);
      EXPECT_EQ(Deflate::inflate(*stream, input.size()), input);
      EXPECT_EQ(Deflate::inflate(*stream, std::size_t{1} << 40), input);  // a forged hint
    }
  }
}

TEST(Deflate, BytesAfterTheEndOfTheStreamAreIgnored) {
  const ByteBuffer input = textBytes(1000);
  ByteBuffer stream = zlibDeflate(input);
  putBytes(stream, "trailing garbage");
  EXPECT_EQ(Deflate::inflate(stream, input.size()), input);
}

// Every proper prefix of a valid stream is valid as far as it goes, so it must be reported as
// truncated, never as bad data, whichever decoder ran first.
TEST(Deflate, EveryPrefixIsTruncated) {
  const ByteBuffer input = textBytes(3000);
  for (const ByteBuffer& stream : {zlibDeflate(input), zlibDeflate(input, 0)}) {
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "prefix " << cut << " of " << stream.size());
      const ByteBuffer prefix(stream.begin(), stream.begin() + cut);
      EXPECT_EQ(errorOf([&] { (void)Deflate::inflate(prefix, input.size()); }),
                ZipError::corrupt("truncated deflate data"));
    }
  }
}

TEST(Deflate, MalformedStreams) {
  struct Case {
    const char* fault;
    ByteBuffer stream;
  } cases[] = {
      {"reserved block type 3", {0x07, 0x00}},
      {"stored block whose length and complement disagree", {0x01, 0x05, 0x00, 0x00, 0x00}},
      // Fixed block: literal 'a' then distance code 0 (one byte back) is fine, but a match
      // before the start of the output is not: length 3 (code 257), distance 1 as the very
      // first symbol.
      {"match before the start of the output", {0x03, 0x02, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(errorOf([&] { (void)Deflate::inflate(c.stream); }),
              ZipError::corrupt("deflate data"));
  }
  // Random bytes: "deflate data", or "truncated deflate data" when they decode without ending.
  for (unsigned seed = 1; seed <= 200; ++seed) {
    const ByteBuffer noise = randomBytes(64, seed);
    const auto error = errorOf([&] { (void)Deflate::inflate(noise); });
    if (!error) continue;
    EXPECT_TRUE(*error == ZipError::corrupt("deflate data") ||
                *error == ZipError::corrupt("truncated deflate data"))
        << error->what();
  }
}

// A stream that inflates past the limit stops there instead of growing.
TEST(Deflate, LimitStopsABomb) {
  const ByteBuffer stream = zlibDeflate(ByteBuffer(4 << 20, 0));
  for (std::size_t limit : {std::size_t{0}, std::size_t{1000}, std::size_t{(4 << 20) - 1}}) {
    SCOPED_TRACE(limit);
    ByteBuffer out;
    EXPECT_EQ(internal::inflateInto(stream, limit, limit, out), internal::InflateOutcome::tooLarge);
    EXPECT_LE(out.capacity(), std::max<std::size_t>(limit + 65536, 65536));
  }
  ByteBuffer out;
  EXPECT_EQ(internal::inflateInto(stream, 4 << 20, std::size_t{4 << 20}, out),
            internal::InflateOutcome::ok);
  EXPECT_EQ(out.size(), std::size_t{4 << 20});
}

TEST(Deflate, OutputLimit) {
  const ByteBuffer input = textBytes(100000);
  const ByteBuffer stream = zlibDeflate(input);
  EXPECT_EQ(Deflate::inflate(stream, {}, input.size()), input);
  EXPECT_EQ(errorOf([&] { (void)Deflate::inflate(stream, {}, input.size() - 1); }),
            ZipError::unsupported("output past the limit"));
  EXPECT_EQ(errorOf([&] { (void)Deflate::inflate(stream, {}, 0); }),
            ZipError::unsupported("output past the limit"));
}

// Large inputs are compressed in 2 MiB blocks on every core and joined into one stream: zlib
// decodes the joined stream to the input, across block and round edges, and up to an input that
// ends before its announced size; the joined stream is about as small as one zlib stream.
TEST(Deflate, BlocksJoinIntoOneStream) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  // Lines that repeat every 40,000 bytes or so: every block refers back into the one before.
  ByteBuffer text;
  for (int i = 0; text.size() < 25 * mib; ++i) {
    // Line lengths wander, so the blocks' streams end at every bit of a byte.
    const std::string line = "entry " + std::to_string(i % 1511) + " of a long listing" +
                             std::string(static_cast<std::size_t>(i % 13), '.') + "\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  struct Case {
    const char* name;
    std::size_t size;       // announced
    std::size_t available;  // what the input really holds
  } cases[] = {
      {"empty", 0, 0},
      {"one byte", 1, 1},
      {"a block less one", mib - 1, mib - 1},
      {"one block", mib, mib},
      {"one block and a byte", mib + 1, mib + 1},
      {"several rounds, odd end", 5 * mib + 3, 5 * mib + 3},
      {"ends before its size", 4 * mib, 2 * mib + 5},
      {"ends at a block edge before its size", 4 * mib, 3 * mib},
      {"a dozen blocks", 25 * mib, 25 * mib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteBuffer input(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(c.available));
    ByteBuffer seen, stream;
    const std::uint64_t read = internal::deflateInBlocks(
        [&](std::uint64_t offset, std::span<std::uint8_t> buffer) {
          const std::size_t from = std::min<std::size_t>(offset, c.available);
          const std::size_t n = std::min(buffer.size(), c.available - from);
          std::memcpy(buffer.data(), input.data() + offset, n);
          return n;
        },
        c.size,
        [&](std::span<const std::uint8_t> piece) {
          seen.insert(seen.end(), piece.begin(), piece.end());
        },
        [&](std::span<const std::uint8_t> piece) {
          stream.insert(stream.end(), piece.begin(), piece.end());
        });
    EXPECT_EQ(read, c.available);
    EXPECT_TRUE(seen == input);
    const auto [decoded, ended] = zlibInflate(stream);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(decoded == input);
    // About as small as one zlib stream of the same bytes: each block starts without the history
    // before it, which costs a little on text this regular.
    EXPECT_LE(stream.size(), zlibDeflate(input).size() * 103 / 100 + 64);
  }
}

// MARK: ZipReader

TEST(ZipReader, OpensHandLaidContainers) {
  const ByteBuffer text = textBytes(5000);
  const ByteBuffer zip =
      container({stored("a.txt", "hello"), deflated("dir/b.txt", text), stored("dir/", "")});
  const ZipReader reader(zip);
  ASSERT_EQ(reader.entries().size(), 3u);
  const auto& b = reader.entries()[1];
  EXPECT_EQ(b.path, "dir/b.txt");
  EXPECT_EQ(b.method, 8);
  EXPECT_EQ(b.uncompressedSize, 5000);
  EXPECT_EQ(b.crc32, zlibCRC(text));
  EXPECT_FALSE(b.isDirectory());
  EXPECT_TRUE(reader.entries()[2].isDirectory());
  EXPECT_EQ(reader.contents("a.txt"), bytesOf("hello"));
  EXPECT_EQ(reader.contents(b), text);
  EXPECT_TRUE(reader.contents("dir/").empty());
  EXPECT_EQ(reader.data().size(), zip.size());
  EXPECT_EQ(errorOf([&] { (void)reader.contents("c.txt"); }), ZipError::missingEntry("c.txt"));
  EXPECT_FALSE(reader.entry("A.TXT"));  // case-sensitive
}

TEST(ZipReader, EndRecordSearch) {
  const ByteBuffer oneEntry = container({stored("a", "x")});
  ByteBuffer emptyEnd;
  put32(emptyEnd, 0x06054B50);
  emptyEnd.resize(22, 0);

  ByteBuffer trailing = oneEntry;
  trailing.resize(trailing.size() + 70000, 'z');
  const ByteBuffer longComment = container({stored("a", "x")}, std::string(65535, 'c'));
  // A comment that itself holds an end record with count 0: the one nearest the end wins.
  ByteBuffer fake;
  put32(fake, 0x06054B50);
  fake.resize(22, 0);
  const ByteBuffer falseSignature =
      container({stored("a", "x")}, std::string(fake.begin(), fake.end()));

  struct Case {
    const char* name;
    ByteBuffer bytes;
    std::optional<ZipError> error;
    std::size_t entries;
  } cases[] = {
      {"end record alone", emptyEnd, {}, 0},
      {"21 bytes", ByteBuffer(emptyEnd.begin(), emptyEnd.end() - 1), ZipError::notAZip(), 0},
      {"empty", {}, ZipError::notAZip(), 0},
      {"70,000 trailing bytes", trailing, ZipError::notAZip(), 0},
      {"65,535-byte comment", longComment, {}, 1},
      {"false signature in the comment", falseSignature, {}, 0},
      {"record count 0xFFFF", container({stored("a", "x")}, "", 0xFFFF),
       ZipError::unsupported("ZIP64"), 0},
      {"directory offset 0xFFFFFFFF", container({stored("a", "x")}, "", {}, 0xFFFFFFFF),
       ZipError::unsupported("ZIP64"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ZipReader> reader;
    EXPECT_EQ(errorOf([&] { reader.emplace(c.bytes); }), c.error);
    if (reader) {
      EXPECT_EQ(reader->entries().size(), c.entries);
    }
  }
}

TEST(ZipReader, OpeningRefusals) {
  RawEntry encrypted = stored("secret", "x");
  encrypted.flags = 1;
  const ByteBuffer good = container({stored("a", "x"), stored("b", "y")});
  const std::size_t cd = good.size() - 22 - 2 * (46 + 1 + 4 + 3);

  ByteBuffer badSignature = good;
  badSignature[cd + 46 + 1 + 7] ^= 0xFF;  // the second record's signature
  ByteBuffer nameRunsPast = container({stored("a", "x")}, "", {}, {});
  // Point the directory at its last record's name so the record (and its name) runs past the end.
  ByteBuffer countTooHigh = container({stored("a", "x")}, "", 2);
  // A name length that reaches past the end of the container.
  ByteBuffer longName = good;
  longName[cd + 46 + 1 + 7 + 28] = 0xFF;
  longName[cd + 46 + 1 + 7 + 29] = 0xFF;

  struct Case {
    const char* name;
    ByteBuffer bytes;
    ZipError error;
  } cases[] = {
      {"encryption flag on a later entry", container({stored("a", "x"), encrypted}),
       ZipError::unsupported("encryption")},
      {"second record lacks its signature", badSignature, ZipError::corrupt("central directory")},
      {"more records announced than present", countTooHigh, ZipError::corrupt("central directory")},
      {"name runs past the end", longName, ZipError::corrupt("name")},
      {"directory offset past the end", container({stored("a", "x")}, "", {}, 1 << 20),
       ZipError::corrupt("central directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf([&] { ZipReader reader(c.bytes); }), c.error);
  }
}

TEST(ZipReader, ExtractionFailuresLeaveTheReaderUsable) {
  RawEntry badCRC = stored("bad.txt", "hello");
  badCRC.crc ^= 1;
  RawEntry method14 = stored("lzma.bin", "data");
  method14.method = 14;
  RawEntry badLocal = stored("local.txt", "x");
  badLocal.localSignature = 0x04034B51;
  RawEntry badDeflate = stored("deflate.bin", "");
  badDeflate.method = 8;
  badDeflate.payload = {0x07, 0x00};
  RawEntry cut = deflated("cut.txt", textBytes(2000));
  cut.payload.resize(cut.payload.size() / 2);
  // The stream is sound but its CRC field is not: the checksum is the only content check.
  RawEntry badDeflatedCRC = deflated("text.txt", textBytes(2000));
  badDeflatedCRC.crc ^= 0x80000000;

  const ByteBuffer zip = container(
      {badCRC, method14, badLocal, badDeflate, cut, badDeflatedCRC, stored("fine.txt", "fine")});
  const ZipReader reader(zip);  // listing never extracts
  ZipReader::Entry pastEnd = reader.entries()[0];
  pastEnd.localHeaderOffset = static_cast<std::int64_t>(zip.size()) - 29;
  ZipReader::Entry dataPastEnd = reader.entries()[0];
  dataPastEnd.compressedSize = static_cast<std::int64_t>(zip.size());
  ZipReader::Entry sentinelSize = reader.entries()[0];
  sentinelSize.compressedSize = 0xFFFFFFFF;

  struct Case {
    const char* name;
    ZipReader::Entry entry;
    ZipError error;
  } cases[] = {
      {"stored entry with a wrong CRC", reader.entries()[0],
       ZipError::corrupt("checksum of bad.txt")},
      {"method 14", reader.entries()[1], ZipError::unsupported("compression method 14")},
      {"local header signature", reader.entries()[2], ZipError::corrupt("local header")},
      {"reserved deflate block", reader.entries()[3], ZipError::corrupt("deflate data")},
      {"deflate data cut in half", reader.entries()[4],
       ZipError::corrupt("truncated deflate data")},
      {"deflated entry with a wrong CRC", reader.entries()[5],
       ZipError::corrupt("checksum of text.txt")},
      {"local header past the end", pastEnd, ZipError::corrupt("local header")},
      {"data past the end", dataPastEnd, ZipError::corrupt("entry data")},
      {"ZIP64 sentinel taken at face value", sentinelSize, ZipError::corrupt("entry data")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf([&] { (void)reader.contents(c.entry); }), c.error);
    // Streaming fails the same way, whatever it handed on before.
    EXPECT_EQ(errorOf([&] { reader.extract(c.entry, [](std::span<const std::uint8_t>) {}); }),
              c.error);
    // Pulled in small pieces too; after its failure the extraction is over and throws no more.
    std::optional<ZipReader::Extraction> pull;
    EXPECT_EQ(errorOf([&] {
                pull.emplace(reader, c.entry, 100);
                while (!pull->next().empty()) {
                }
              }),
              c.error);
    if (pull) {
      EXPECT_TRUE(pull->next().empty());
    }
  }
  EXPECT_EQ(reader.contents("fine.txt"), bytesOf("fine"));
}

// An entry's content is its whole inflated stream, checked by its CRC alone; the declared size is
// a reservation hint and nothing more, however wrong.
TEST(ZipReader, DeclaredSizeIsOnlyAHint) {
  const ByteBuffer lorem = textBytes(70000);
  struct Case {
    const char* name;
    ByteBuffer content;
    std::uint32_t declared;
  } cases[] = {
      // Once refused as "size of lorem.txt": the central record understates the size.
      {"lorem.txt", lorem, 1000},
      {"overstated.txt", lorem, 0xFFFFFFF0},  // a 4 GiB reservation if taken at its word
      {"zero.txt", lorem, 0},
      // Declares 1,000 bytes, inflates to 4 MiB: deflate's own ratio bounds it, and it is data.
      {"bomb.bin", ByteBuffer(4 << 20, 0), 1000},
  };
  std::vector<RawEntry> entries;
  for (const auto& c : cases) {
    entries.push_back(deflated(c.name, c.content));
    entries.back().size = c.declared;
  }
  const ZipReader reader(container(entries));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reader.entry(c.name)->uncompressedSize, c.declared);
    EXPECT_TRUE(reader.contents(c.name) == c.content);
  }
}

// Entries of a few MiB are decoded whole into a bounded buffer, larger ones streamed: around the
// bound (4 MiB) and the buffer's unit (64 KiB), with declared sizes true, a byte short, and past
// the bound, every entry reads as its whole stream, from memory and from a file; and entries held
// side by side past the thread's whole-entry budget (16 MiB) still read correctly.
TEST(ZipReader, WholeEntryDecodingAndStreamingAgree) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::size_t size;
    std::int64_t declaredOffset;  // added to the true size
  } cases[] = {
      {"unit.txt", 65536, 0},
      {"unit-plus-one.txt", 65537, 0},
      {"unit-understated.txt", 65537, -1},
      {"bound.txt", 4 * mib, 0},
      {"bound-understated.txt", 4 * mib, -1},
      {"past-bound.txt", 4 * mib + 1, 0},
      {"past-bound-said-within.txt", 4 * mib + 1, -2},
      {"small-said-past-bound.txt", 5000, 4 * mib},
  };
  std::vector<RawEntry> entries;
  std::vector<ByteBuffer> contents;
  for (const auto& c : cases) {
    contents.push_back(textBytes(c.size));
    entries.push_back(deflated(c.name, contents.back()));
    entries.back().size = static_cast<std::uint32_t>(static_cast<std::int64_t>(c.size) +
                                                     c.declaredOffset);
  }
  // Twelve entries of 2 MiB pulled side by side hold more than one thread's budget at once.
  constexpr std::size_t sideBySide = 12;
  for (std::size_t i = 0; i < sideBySide; ++i) {
    ByteBuffer text = textBytes(2 * mib);
    text[i] = static_cast<std::uint8_t>('A' + i);  // each one different
    contents.push_back(std::move(text));
    entries.push_back(deflated("side-" + std::to_string(i), contents.back()));
  }
  const ByteBuffer zip = container(entries);
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("corvalin-whole-" + newUUIDText() + ".zip");
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(zip.data(), 1, zip.size(), f);
    std::fclose(f);
  }
  for (const ZipReader& reader : {ZipReader(zip), ZipReader(file)}) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_TRUE(reader.contents(cases[i].name) == contents[i]);
    }
    std::vector<std::optional<ZipReader::Extraction>> pulls(sideBySide);
    std::vector<ByteBuffer> got(sideBySide);
    for (std::size_t i = 0; i < sideBySide; ++i) {
      pulls[i].emplace(reader, *reader.entry("side-" + std::to_string(i)), 65536);
    }
    for (bool more = true; more;) {
      more = false;
      for (std::size_t i = 0; i < sideBySide; ++i) {
        if (!pulls[i]) continue;
        const auto piece = pulls[i]->next();
        if (piece.empty()) {
          pulls[i].reset();
          continue;
        }
        got[i].insert(got[i].end(), piece.begin(), piece.end());
        more = true;
      }
    }
    for (std::size_t i = 0; i < sideBySide; ++i) {
      SCOPED_TRACE("side-" + std::to_string(i));
      EXPECT_TRUE(got[i] == contents[std::size(cases) + i]);
    }
  }
  std::filesystem::remove(file);
}

// extract, and Extraction pulled piece by piece, hand on the same bytes as contents, in pieces
// of bounded size, for stored and deflated entries, from memory and from a file.
TEST(ZipReader, ExtractStreamsInBoundedPieces) {
  const ByteBuffer big = textBytes(3 << 20);
  const ByteBuffer noise = randomBytes(1 << 20);
  RawEntry storedNoise;
  storedNoise.name = "noise.bin";
  storedNoise.payload = noise;
  storedNoise.crc = zlibCRC(noise);
  storedNoise.size = static_cast<std::uint32_t>(noise.size());
  const ByteBuffer zip = container({deflated("big.txt", big), storedNoise, stored("empty", "")});
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("corvalin-extract-" + newUUIDText() + ".zip");
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(zip.data(), 1, zip.size(), f);
    std::fclose(f);
  }
  for (const ZipReader& reader : {ZipReader(zip), ZipReader(file)}) {
    for (const auto& [name, expected] :
         std::vector<std::pair<std::string, ByteBuffer>>{{"big.txt", big}, {"noise.bin", noise},
                                                         {"empty", {}}}) {
      SCOPED_TRACE(name);
      ByteBuffer got;
      std::size_t largest = 0;
      reader.extract(name, [&](std::span<const std::uint8_t> piece) {
        largest = std::max(largest, piece.size());
        got.insert(got.end(), piece.begin(), piece.end());
      });
      EXPECT_TRUE(got == expected);
      EXPECT_LE(largest, std::size_t{1} << 20);
    }
    EXPECT_EQ(errorOf([&] { reader.extract("nothing", [](std::span<const std::uint8_t>) {}); }),
              ZipError::missingEntry("nothing"));
    // The three entries pulled side by side on one thread, one piece of each in turn, as a
    // caller checking several entries at once does: each stream keeps its own decoder state.
    for (const std::size_t limit : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}}) {
      SCOPED_TRACE("pieces of at most " + std::to_string(limit));
      const std::vector<std::pair<std::string, ByteBuffer>> wanted = {
          {"big.txt", big}, {"noise.bin", noise}, {"empty", {}}};
      std::vector<std::optional<ZipReader::Extraction>> pulls(wanted.size());
      std::vector<ByteBuffer> got(wanted.size());
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        pulls[i].emplace(reader, *reader.entry(wanted[i].first), limit);
      }
      // One byte at a time through 3 MiB is slow: the smallest limit stops after a prefix.
      const std::size_t enough = limit == 1 ? 70000 : SIZE_MAX;
      for (bool more = true; more;) {
        more = false;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
          if (!pulls[i] || got[i].size() >= enough) continue;
          const auto piece = pulls[i]->next();
          EXPECT_LE(piece.size(), limit);
          if (piece.empty()) {
            pulls[i].reset();
            continue;
          }
          got[i].insert(got[i].end(), piece.begin(), piece.end());
          more = true;
        }
      }
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        SCOPED_TRACE(wanted[i].first);
        const ByteBuffer& expected = wanted[i].second;
        EXPECT_TRUE(std::equal(got[i].begin(), got[i].end(), expected.begin(),
                               expected.begin() + std::min(got[i].size(), expected.size())));
        EXPECT_EQ(got[i].size(), std::min(expected.size(), enough));
      }
    }
  }
  std::filesystem::remove(file);
}

TEST(ZipReader, NamesAndLookup) {
  const std::string nfc = "Caf\xC3\xA9.txt";   // é precomposed
  const std::string nfd = "Cafe\xCC\x81.txt";  // e + combining acute
  const ByteBuffer zip = container({stored(nfd, "decomposed"), stored("same", "first"),
                                    stored("same", "second"), stored("bad\xFF\xFEname", "x"),
                                    stored("\xE2\x84\xAA"
                                           "elvin",
                                           "kelvin sign")});
  const ZipReader reader(zip);
  EXPECT_EQ(reader.entries()[3].path, "bad\xEF\xBF\xBD\xEF\xBF\xBDname");
  struct Case {
    std::string lookup;
    const char* contents;
  } cases[] = {
      {nfc, "decomposed"},  // precomposed finds decomposed
      {nfd, "decomposed"},
      {"same", "first"},          // duplicates: the first wins
      {"Kelvin", "kelvin sign"},  // U+212A is canonically the letter K
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lookup);
    EXPECT_EQ(reader.contents(c.lookup), bytesOf(c.contents));
  }
  EXPECT_FALSE(reader.entry("caf\xC3\xA9.txt"));
}

// Every prefix of a sound container either fails to open with a ZipError or, when a stray end
// record survives, extracts only what verifies; nothing else escapes.
TEST(ZipReader, EveryTruncatedPrefix) {
  const ByteBuffer zip = container({stored("a.txt", "hello"), deflated("b.txt", textBytes(2000))});
  for (std::size_t cut = 0; cut < zip.size(); ++cut) {
    SCOPED_TRACE(cut);
    const ByteBuffer prefix(zip.begin(), zip.begin() + cut);
    try {
      const ZipReader reader(prefix);
      for (const auto& e : reader.entries()) {
        try {
          (void)reader.contents(e);
        } catch (const ZipError&) {
        }
      }
    } catch (const ZipError& e) {
      EXPECT_TRUE(e.kind() == ZipError::Kind::notAZip || e.kind() == ZipError::Kind::corrupt)
          << e.what();
    }
  }
}

TEST(ZipReader, DataDescriptorEntries) {
  RawEntry e = deflated("streamed.txt", textBytes(10000));
  e.descriptor = true;
  RawEntry s = stored("streamed-stored.txt", "plain");
  s.descriptor = true;
  const ZipReader reader(container({e, s}));
  EXPECT_EQ(reader.contents("streamed.txt"), textBytes(10000));
  EXPECT_EQ(reader.contents("streamed-stored.txt"), bytesOf("plain"));
}

TEST(ZipReader, FromFile) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("corvalin-zip-" + newUUIDText());
  std::filesystem::create_directories(dir);
  const ByteBuffer zip = container({stored("a", "file contents")});
  {
    std::FILE* f = std::fopen((dir / "a.zip").c_str(), "wb");
    std::fwrite(zip.data(), 1, zip.size(), f);
    std::fclose(f);
  }
  const ZipReader reader(dir / "a.zip");
  EXPECT_EQ(reader.contents("a"), bytesOf("file contents"));
  try {
    ZipReader missing(dir / "missing.zip");
    ADD_FAILURE() << "opened a missing file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  try {
    ZipReader folder(dir);
    ADD_FAILURE() << "opened a folder";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EINVAL);
  }
  std::filesystem::remove_all(dir);
}

// MARK: ZipWriter

struct CentralRecord {
  std::uint16_t method, flags, extraLength, madeBy;
  std::uint32_t crc, compressed, uncompressed, external, offset;
  std::string name;
};

std::vector<CentralRecord> centralRecords(const ByteBuffer& zip) {
  auto u16 = [&](std::size_t p) { return static_cast<std::uint16_t>(zip[p] | zip[p + 1] << 8); };
  auto u32 = [&](std::size_t p) {
    return static_cast<std::uint32_t>(u16(p) | static_cast<std::uint32_t>(u16(p + 2)) << 16);
  };
  const std::size_t end = zip.size() - 22;
  std::vector<CentralRecord> out;
  std::size_t pos = u32(end + 16);
  for (int i = 0; i < u16(end + 10); ++i) {
    CentralRecord r{
        u16(pos + 10), u16(pos + 8),
        u16(pos + 30), u16(pos + 4),
        u32(pos + 16), u32(pos + 20),
        u32(pos + 24), u32(pos + 38),
        u32(pos + 42), std::string(zip.begin() + pos + 46, zip.begin() + pos + 46 + u16(pos + 28))};
    out.push_back(r);
    pos += 46 + r.name.size() + r.extraLength + u16(pos + 32);
  }
  return out;
}

TEST(ZipWriter, EmptyContainer) {
  const ByteBuffer zip = ZipWriter().finish();
  ByteBuffer expected = {0x50, 0x4B, 0x05, 0x06};
  expected.resize(22, 0);
  EXPECT_EQ(zip, expected);
  EXPECT_TRUE(ZipReader(zip).entries().empty());
}

TEST(ZipWriter, MethodChoiceAndAttributes) {
  ZipWriter writer;
  writer.add("zeros64", ByteBuffer(64, 0), true);
  writer.add("zeros65", ByteBuffer(65, 0), true);
  writer.add("random65", randomBytes(65), true);
  writer.add("text-stored", textBytes(1000), false);
  writer.add("notdir/", bytesOf("data"), true);
  writer.addDirectory("folder");
  writer.addDirectory("folder/");
  const ByteBuffer zip = writer.finish();
  const auto records = centralRecords(zip);
  struct Expect {
    const char* name;
    std::uint16_t method;
    std::uint32_t external;
  } expected[] = {
      {"zeros64", 0, 0x81A40000},     {"zeros65", 8, 0x81A40000}, {"random65", 0, 0x81A40000},
      {"text-stored", 0, 0x81A40000}, {"notdir/", 0, 0x41ED0000}, {"folder/", 0, 0x41ED0000},
      {"folder/", 0, 0x41ED0000},
  };
  ASSERT_EQ(records.size(), std::size(expected));
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(records[i].name, expected[i].name);
    EXPECT_EQ(records[i].method, expected[i].method);
    EXPECT_EQ(records[i].external, expected[i].external);
    EXPECT_EQ(records[i].flags, 0x0800);
    EXPECT_EQ(records[i].madeBy, 0x031E);
    EXPECT_EQ(records[i].extraLength, 0);
  }
  EXPECT_EQ(records[5].crc, 0u);
  EXPECT_EQ(records[5].uncompressed, 0u);
  EXPECT_EQ(records[5].compressed, 0u);
  EXPECT_EQ(records[3].crc, zlibCRC(textBytes(1000)));

  const ZipReader reader(zip);
  EXPECT_EQ(reader.contents("zeros65"), ByteBuffer(65, 0));
  EXPECT_EQ(reader.contents("random65"), randomBytes(65));
  EXPECT_EQ(reader.contents("text-stored"), textBytes(1000));
}

TEST(ZipWriter, Alignment) {
  struct Case {
    const char* name;
    std::int64_t align;
    std::size_t extraLength;  // the local header's, for a first entry
    std::size_t dataStart;
  } cases[] = {
      {"a", 64, 33, 64},   // base 31, pad 33
      {"abcd", 4, 6, 40},  // base 34, pad 2 becomes 6
      {"ab", 32, 0, 32},   // base 32, already aligned
      {"a", 1, 0, 31},    {"a", 0, 0, 31}, {"a", -8, 0, 31}, {"a", 65536, 65505, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " align " << c.align);
    ZipWriter writer;
    writer.add(c.name, bytesOf("payload"), false, c.align);
    const ByteBuffer zip = writer.finish();
    const std::size_t nameLength = std::strlen(c.name);
    EXPECT_EQ(zip[28] | zip[29] << 8, static_cast<int>(c.extraLength));
    if (c.extraLength != 0) {
      const std::size_t field = 30 + nameLength;
      EXPECT_EQ(zip[field], 0x1E);
      EXPECT_EQ(zip[field + 1], 0xA1);
      EXPECT_EQ(zip[field + 2] | zip[field + 3] << 8, static_cast<int>(c.extraLength - 4));
      for (std::size_t i = field + 4; i < c.dataStart; ++i) ASSERT_EQ(zip[i], 0) << i;
    }
    EXPECT_EQ(ByteBuffer(zip.begin() + c.dataStart, zip.begin() + c.dataStart + 7),
              bytesOf("payload"));
    EXPECT_EQ(centralRecords(zip)[0].extraLength, 0);
    EXPECT_EQ(ZipReader(zip).contents(c.name), bytesOf("payload"));
  }
  // Later entries align from the start of the container, whatever came before.
  ZipWriter writer;
  for (int i = 0; i < 20; ++i) {
    writer.add("entry" + std::to_string(i), textBytes(100 + i * 37), i % 2 == 0, 4096);
  }
  const ByteBuffer zip = writer.finish();
  const ZipReader reader(zip);
  for (const auto& e : reader.entries()) {
    const std::size_t h = static_cast<std::size_t>(e.localHeaderOffset);
    const std::size_t start =
        h + 30 + (zip[h + 26] | zip[h + 27] << 8) + (zip[h + 28] | zip[h + 29] << 8);
    EXPECT_EQ(start % 4096, 0u) << e.path;
  }
}

TEST(ZipWriter, Limits) {
  ZipWriter writer;
  writer.add("keep", bytesOf("x"));
  struct Case {
    const char* name;
    std::function<void()> call;
    ZipError error;
  } cases[] = {
      {"name of 65,536 bytes", [&] { writer.add(std::string(65536, 'n'), {}); },
       ZipError::unsupported("name length")},
      {"alignment above 65,536", [&] { writer.add("a", {}, false, 65537); },
       ZipError::unsupported("alignment")},
      // "keep" ends at 35, so a 65,470-byte name puts the data at 65,535: a pad of 1 grows to
      // 65,537, more than the extra field length can say.
      {"padding past the extra field's size",
       [&] { writer.add(std::string(65470, 'p'), {}, false, 65536); },
       ZipError::unsupported("alignment")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(c.call), c.error);
  }
  // Refusals leave the writer as it was.
  const ZipReader reader(writer.finish());
  ASSERT_EQ(reader.entries().size(), 1u);
  EXPECT_EQ(reader.contents("keep"), bytesOf("x"));

  // 65,535 entries would write the count 0xFFFF, which reads back as ZIP64.
  ZipWriter many;
  for (int i = 0; i < 65534; ++i) many.addDirectory("d");
  EXPECT_EQ(errorOf([&] { many.addDirectory("d"); }), ZipError::unsupported("ZIP64"));
  EXPECT_EQ(ZipReader(many.finish()).entries().size(), 65534u);
}

TEST(ZipWriter, DosTimestamp) {
  const char* saved = std::getenv("TZ");
  const std::string savedTZ = saved ? saved : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  using namespace std::chrono;
  auto at = [](int y, unsigned m, unsigned d, int h, int min, int s) {
    return system_clock::time_point(sys_days(year(y) / month(m) / day(d)).time_since_epoch() +
                                    hours(h) + minutes(min) + seconds(s));
  };
  struct Case {
    const char* name;
    system_clock::time_point time;
    std::uint16_t dosTime, dosDate;
  } cases[] = {
      // 13:45:31 -> 13*2048 + 45*32 + 15; 2024-02-29 -> 44*512 + 2*32 + 29
      {"leap day, odd second", at(2024, 2, 29, 13, 45, 31), 28079, 22621},
      {"1980-01-01 midnight", at(1980, 1, 1, 0, 0, 0), 0, 33},
      // Before 1980: year field 0, own month and day (1975-06-15 12:00:00).
      {"1975", at(1975, 6, 15, 12, 0, 0), 24576, 6 * 32 + 15},
      {"last second of 2107", at(2107, 12, 31, 23, 59, 59), 49021, 127 * 512 + 12 * 32 + 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [t, d] = ZipWriter::dosTimestamp(c.time);
    EXPECT_EQ(t, c.dosTime);
    EXPECT_EQ(d, c.dosDate);
  }
  EXPECT_EQ(errorOf([&] { (void)ZipWriter::dosTimestamp(at(2108, 1, 1, 0, 0, 0)); }),
            ZipError::unsupported("timestamp"));
  // The zone counts: 23:30 UTC is the next day in UTC+2.
  setenv("TZ", "XXX-2", 1);
  tzset();
  const auto [t, d] = ZipWriter::dosTimestamp(at(2024, 2, 29, 23, 30, 0));
  EXPECT_EQ(t, 1 * 2048 + 30 * 32);
  EXPECT_EQ(d, 44 * 512 + 3 * 32 + 1);
  if (saved) {
    setenv("TZ", savedTZ.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ZipWriter, StampsEntriesWithTheCurrentTime) {
  const auto before = ZipWriter::dosTimestamp(std::chrono::system_clock::now());
  ZipWriter writer;
  writer.add("now", bytesOf("x"));
  const ByteBuffer zip = writer.finish();
  const auto after = ZipWriter::dosTimestamp(std::chrono::system_clock::now());
  const std::uint32_t stamp = static_cast<std::uint32_t>(zip[12] | zip[13] << 8) << 16 |
                              static_cast<std::uint32_t>(zip[10] | zip[11] << 8);
  EXPECT_GE(stamp, static_cast<std::uint32_t>(before.second) << 16 | before.first);
  EXPECT_LE(stamp, static_cast<std::uint32_t>(after.second) << 16 | after.first);
}

}  // namespace
