// SPDX-License-Identifier: GPL-3.0-or-later
// The reader against files laid out byte by byte here, each damaged in one place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "CorvalinBase/CompoundFile.h"
#include "support/ChildWithMemoryLimit.h"

using namespace CorvalinBase;
using Problem = CompoundFile::Problem;

namespace {

// Builds small compound files in memory, spoils chosen fields and checks what CompoundFile returns
// or throws. A test takes an Image, changes it through its helpers and gives its bytes to the
// reader; expectProblem runs calls that must throw. Damage to the FAT, directory, mini stream or
// mini FAT has to surface in the constructor, while a bad size or chain of a single stream
// surfaces only in stream(). Order matters while arranging: entry() rewrites a record's three
// links, so a child link patched in by hand has to come after it.
constexpr std::uint32_t FREESECT = 0xFFFFFFFF;
constexpr std::uint32_t ENDOFCHAIN = 0xFFFFFFFE;
constexpr std::uint32_t FATSECT = 0xFFFFFFFD;

// A small compound file laid out by hand. With 512-byte sectors:
//   sector 0  FAT        (listed in header DIFAT slot 0)
//   sector 1  directory  (4 entries: root, then up to 3 more)
//   sector 2  mini stream (the root's chain)
//   sector 3  mini FAT
//   sector 4… regular stream sectors
struct Image {
  // Sector size in bytes; at() derives its offsets from it, and the FAT sector holds S / 4
  // entries, 128 for 512-byte sectors and 1024 for 4096-byte ones.
  std::size_t S;
  ByteBuffer bytes;

  // Leaves an image that opens without a problem: a root with no children and a 64-byte mini
  // stream. It needs at least 4 sectors, because the mini FAT is written into sector 3. The
  // default 512 and 8 give 512 * 9 = 4608 bytes, the header counting as one more sector.
  explicit Image(std::size_t sectorSize = 512, std::size_t sectors = 8)
      : S(sectorSize), bytes(sectorSize * (1 + sectors), 0) {
    const std::uint8_t magic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::copy(std::begin(magic), std::end(magic), bytes.begin());
    u16(24, 0x3E);
    // The version and the sector shift change together: 3 with shift 9 (1 << 9 = 512), 4 with
    // shift 12 (1 << 12 = 4096). Any sector size other than 512 is labelled as 4096, so those two
    // are the only usable arguments.
    u16(26, sectorSize == 512 ? 3 : 4);
    u16(28, 0xFFFE);
    u16(30, sectorSize == 512 ? 9 : 12);
    // Mini sectors are 1 << 6 = 64 bytes.
    u16(32, 6);
    u32(44, 1);           // FAT sectors
    u32(48, 1);           // first directory sector
    u32(56, 4096);        // mini stream cutoff
    u32(60, 3);           // first mini FAT sector
    u32(64, 1);           // mini FAT sectors
    u32(68, ENDOFCHAIN);  // no DIFAT chain
    // The buffer starts zeroed, and a zero slot would name sector 0 as a FAT sector, so the 109
    // header slots have to be marked free before slot 0 is set.
    for (int k = 0; k < 109; ++k) u32(76 + 4 * k, FREESECT);
    u32(76, 0);  // DIFAT slot 0: the FAT is sector 0
    // Both tables are filled with FREESECT first for the same reason: a zero entry is a link to
    // sector 0, not an unused one. The entries for the sectors in use are then written over this.
    for (std::size_t i = 0; i < S / 4; ++i) {
      fat(static_cast<std::uint32_t>(i), FREESECT);
      u32(at(3) + 4 * i, FREESECT);  // mini FAT all free
    }
    fat(0, FATSECT);
    fat(1, ENDOFCHAIN);
    fat(2, ENDOFCHAIN);
    fat(3, ENDOFCHAIN);
    for (int i = 0; i < 4; ++i) {  // unallocated records with no links
      // Bytes 68 to 79 hold the left, right and child links. Left at zero they would point to
      // entry 0, the root. Only the first four records are treated, which is the whole directory
      // sector at 512 bytes but not at 4096.
      for (int f = 68; f < 80; ++f) bytes[at(1) + 128 * i + f] = 0xFF;
    }
    // No child is given, so the root's child link is free; a test that looks streams up by name
    // has to set it.
    entry(0, u"Root Entry", 5, 2, 64);
  }

  // The header occupies one full sector before sector 0, hence the + 1: with 512-byte sectors,
  // sector 3 starts at 4 * 512 = 2048.
  std::size_t at(std::size_t sector) const { return (sector + 1) * S; }
  void u16(std::size_t off, std::uint16_t v) {
    bytes[off] = v & 0xFF;
    bytes[off + 1] = v >> 8;
  }
  // Writes little-endian whatever the host's byte order. There is no bounds check, so a test that
  // shrinks bytes must keep later writes inside what is left.
  void u32(std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // Reaches only the single FAT sector, so n must stay below S / 4. With 512-byte sectors, n = 128
  // would already write into sector 1, the directory. The value next is not limited, which is how
  // chains are sent out of the file.
  void fat(std::uint32_t n, std::uint32_t next) { u32(at(0) + 4 * n, next); }
  void miniFat(std::uint32_t m, std::uint32_t next) { u32(at(3) + 4 * m, next); }
  // A 512-byte directory sector has room for records 0 to 3; a higher i would land in sector 2,
  // the mini stream.
  std::size_t record(int i) const { return at(1) + 128 * static_cast<std::size_t>(i); }
  // Replaces a record's name, kind, links, start and size. Links that are not passed become
  // FREESECT, so calling it again for the root without a child cuts the root off from its
  // children. Bytes 124 to 127, the high half of the size, are left as they were.
  void entry(int i, std::u16string_view name, std::uint8_t kind, std::uint32_t start,
             std::uint32_t size, std::uint32_t left = FREESECT, std::uint32_t right = FREESECT,
             std::uint32_t child = FREESECT) {
    const std::size_t r = record(i);
    // Clears the old name, so that a shorter one leaves no units of it behind.
    for (std::size_t k = 0; k < 64; ++k) bytes[r + k] = 0;
    for (std::size_t k = 0; k < name.size(); ++k) u16(r + 2 * k, name[k]);
    // The length is in bytes and includes the terminating zero unit: "Root Entry" has 10 units and
    // gives 2 * 10 + 2 = 22.
    u16(r + 64, static_cast<std::uint16_t>(2 * name.size() + 2));
    bytes[r + 66] = kind;
    bytes[r + 67] = 1;
    u32(r + 68, left);
    u32(r + 72, right);
    u32(r + 76, child);
    u32(r + 116, start);
    u32(r + 120, size);
  }
  // Fills sector n with the byte value fill.
  void fillSector(std::size_t n, std::uint8_t fill) {
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at(n)), S, fill);
  }
};

// Passes only if body throws a Problem of the given kind. Both failures recorded here are
// non-fatal, so a loop over cases goes on to the next one; an exception of another type is not
// caught and leaves the test.
template <typename F>
void expectProblem(Problem::Kind kind, F&& body) {
  try {
    body();
    ADD_FAILURE() << "no problem thrown";
  } catch (const Problem& problem) {
    EXPECT_EQ(problem.kind(), kind) << problem.what();
  }
}

}  // namespace

TEST(CompoundFileReader, ProblemTextsAreFixed) {
  const std::pair<Problem, const char*> cases[] = {
      {Problem::notACompoundFile(), "not a compound file"},
      {Problem::unusualSectorSizes(), "unusual sector sizes"},
      {Problem::fileCutOff(), "the file is cut off"},
      {Problem::damagedChain(), "a damaged chain of sectors"},
      {Problem::noRootEntry(), "no root entry"},
      {Problem::noSuchStream(), "no such stream"},
      {Problem::streamLargerThanFile(), "a stream larger than the file"},
      {Problem::damagedStream(), "a damaged stream"},
      {Problem::streamCutOff(), "a stream is cut off"},
  };
  // what() and description() must agree to the letter, so a change of wording in the reader has to
  // be made here too.
  for (const auto& [problem, text] : cases) {
    EXPECT_STREQ(problem.what(), text);
    EXPECT_EQ(problem.description(), text);
  }
}

TEST(CompoundFileReader, OpeningFailures) {
  struct Case {
    const char* fault;
    std::function<void(Image&)> damage;
    Problem::Kind kind;
  };
  // With 8 sectors the valid numbers are 0 to 7, so 8 is the first one beyond the end. Offset 80
  // is DIFAT slot 1: slot 0 keeps naming the good FAT sector, and the fault lies in the additional
  // one.
  const Case cases[] = {
      {"511 bytes with the signature", [](Image& f) { f.bytes.resize(511); },
       Problem::Kind::notACompoundFile},
      {"wrong signature", [](Image& f) { f.bytes[7] = 0xE0; }, Problem::Kind::notACompoundFile},
      {"sector shift 10", [](Image& f) { f.u16(30, 10); }, Problem::Kind::unusualSectorSizes},
      {"mini sector shift 7", [](Image& f) { f.u16(32, 7); }, Problem::Kind::unusualSectorSizes},
      {"FAT sector beyond the end", [](Image& f) { f.u32(80, 8); }, Problem::Kind::fileCutOff},
      {"FAT sector partly beyond the end",
       [](Image& f) {
         // Dropping one byte leaves 4607, so sector 7, which spans 4096 to 4607, lacks its last
         // byte. A partly present FAT sector counts as cut off.
         f.bytes.resize(f.bytes.size() - 1);
         f.u32(80, 7);
       },
       Problem::Kind::fileCutOff},
      {"no directory chain", [](Image& f) { f.u32(48, ENDOFCHAIN); }, Problem::Kind::noRootEntry},
      {"entry 0 is a storage", [](Image& f) { f.bytes[f.record(0) + 66] = 1; },
       Problem::Kind::noRootEntry},
      {"directory sector loops onto itself", [](Image& f) { f.fat(1, 1); },
       Problem::Kind::damagedChain},
      {"directory chain runs beyond the file", [](Image& f) { f.fat(1, 8); },
       Problem::Kind::damagedChain},
      {"directory starts beyond the file", [](Image& f) { f.u32(48, 100); },
       Problem::Kind::damagedChain},
      {"mini stream chain loops",
       [](Image& f) {
         f.fat(2, 2);
         // The root's size is raised along with the loop: 1 MiB would take 2048 sectors, far more
         // than the 64 bytes that sector 2 alone can satisfy.
         f.entry(0, u"Root Entry", 5, 2, 1 << 20);
       },
       Problem::Kind::damagedChain},
      {"mini FAT chain beyond the file", [](Image& f) { f.u32(60, 9); },
       Problem::Kind::damagedChain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // A new image for each case keeps one fault from carrying over into the next.
    Image image;
    c.damage(image);
    expectProblem(c.kind, [&] { (void)CompoundFile(image.bytes); });
  }
  expectProblem(Problem::Kind::notACompoundFile, [] { (void)CompoundFile(ByteBuffer{}); });
}

TEST(CompoundFileReader, ChainThroughSectorOutsideTheFATIsDamaged) {
  // 200 sectors, but the one FAT sector only covers 128: sector 150 lies in the file yet has
  // no FAT entry.
  Image image(512, 200);
  // Turns the directory's chain from sector 1 to 150, which exists in the file but has no entry in
  // the FAT to continue from.
  image.fat(1, 150);
  expectProblem(Problem::Kind::damagedChain, [&] { (void)CompoundFile(image.bytes); });
}

TEST(CompoundFileReader, DIFATToleratesHolesAndBrokenChains) {
  struct Case {
    const char* fault;
    std::function<void(Image&)> arrange;
  };
  // Each arrangement still names sector 0 as the FAT somewhere, so the file has to open and the
  // stream has to read correctly. Holes, special values and a chain leaving the file are passed
  // over, not reported.
  const Case cases[] = {
      {"slot 0 free, FAT sector in slot 1",
       [](Image& f) {
         f.u32(76, FREESECT);
         f.u32(80, 0);
       }},
      {"special values between FAT sectors",
       [](Image& f) {
         f.u32(76, 0xFFFFFFFA);
         f.u32(80, 0xFFFFFFFC);
         f.u32(84, 0);
       }},
      {"DIFAT chain starts beyond the file", [](Image& f) { f.u32(68, 4000); }},
      {"DIFAT chain in sector 5 then off the end",
       [](Image& f) {
         // With slot 0 freed, the FAT can be found only through sector 5. That sector holds 127
         // FAT sector numbers, and its last four bytes, at offset 508, give the next DIFAT sector.
         f.u32(76, FREESECT);
         for (std::size_t i = 0; i < 127; ++i) f.u32(f.at(5) + 4 * i, FREESECT);
         f.u32(f.at(5) + 4 * 3, 0);    // the FAT sector, listed only here
         f.u32(f.at(5) + 508, 77777);  // next DIFAT sector: beyond the file
         f.u32(68, 5);
       }},
      {"DIFAT chain that loops, listing the FAT sector 12.7 million times",
       [](Image& f) {
         // One turn lists sector 0 127 times, so the 12.7 million listings amount to 100,000 turns
         // of the loop.
         for (std::size_t i = 0; i < 127; ++i) f.u32(f.at(5) + 4 * i, 0);
         f.u32(f.at(5) + 508, 5);
         f.u32(68, 5);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Image image;
    // Ten bytes lie below the 4096 cutoff, so the stream is read from mini sector 0, the start of
    // sector 2. Reading 0xAB back shows that both the FAT and the mini FAT were found.
    image.entry(1, u"S", 2, 0, 10);
    image.u32(image.record(0) + 76, 1);
    image.fillSector(2, 0xAB);
    image.miniFat(0, ENDOFCHAIN);
    c.arrange(image);
    const CompoundFile file(image.bytes);
    EXPECT_EQ(file.stream(1).copy(), ByteBuffer(10, 0xAB));
  }
}

// The FAT's length bounds the steps of a stream's chain, so a looping DIFAT chain that lists a
// FAT sector on every turn lets a looping stream run on, and one that lists nothing does not.
TEST(CompoundFileReader, LoopingDIFATCountsEveryTurn) {
  struct Case {
    const char* what;
    std::uint32_t listed;  // the FAT sector the looping DIFAT sector names
    bool reads;
  };
  // The stream takes 150 steps, but one FAT sector has 128 entries. When the loop names that
  // sector again on each turn, two listings already count as 256 entries and the steps fit; when
  // it names nothing, the bound stays at 128 and the stream is refused.
  for (const Case c :
       {Case{"lists the FAT sector", 0, true}, Case{"lists nothing", FREESECT, false}}) {
    SCOPED_TRACE(c.what);
    // 200 sectors also keep the stream's 150 * 512 = 76800 bytes below the file's 102912, so its
    // size is not what decides the outcome.
    Image image(512, 200);  // one FAT sector: 128 entries without the DIFAT chain
    for (std::size_t i = 0; i < 127; ++i) image.u32(image.at(5) + 4 * i, FREESECT);
    image.u32(image.at(5), c.listed);
    image.u32(image.at(5) + 508, 5);
    image.u32(68, 5);
    image.u32(image.record(0) + 76, 1);
    image.entry(1, u"Loop", 2, 4, 150 * 512);  // sector 4 → 4 → …: 150 steps
    image.fat(4, 4);
    image.fillSector(4, 0x5A);
    const CompoundFile file(image.bytes);
    if (c.reads) {
      EXPECT_EQ(file.stream(1).copy(), ByteBuffer(150 * 512, 0x5A));
    } else {
      expectProblem(Problem::Kind::damagedStream, [&] { (void)file.stream(1); });
    }
  }
}

// Sizes and counts that claim far more than the file holds end in the reader's own problem
// within a memory limit far below what they claim.
TEST(CompoundFileReader, HugeDeclaredSizesStayWithinMemory) {
  if (!CorvalinTest::memoryLimitAvailable) GTEST_SKIP() << "no address-space limit under ASan";
  struct Case {
    const char* claim;
    std::function<void(Image&)> forge;
    Problem::Kind kind;
  };
  const Case cases[] = {
      {"a 4 GiB stream", [](Image& f) { f.entry(1, u"S", 2, 4, 0xFFFFFFFF); },
       Problem::Kind::streamLargerThanFile},
      {"a 4 GiB mini stream whose chain loops",
       [](Image& f) {
         f.entry(0, u"Root Entry", 5, 2, 0xFFFFFFFF, FREESECT, FREESECT, 1);
         f.fat(2, 2);
       },
       Problem::Kind::damagedChain},
      {"a DIFAT loop naming one FAT sector 12.7 million times, then a 4 GiB stream",
       [](Image& f) {
         // 12.7 million listings of 128 entries make about 1.6 billion, or 6.5 GB if copied out,
         // so the reader cannot expand the FAT within the limit. A FAT that long no longer bounds
         // the stream either, which leaves the comparison with the file's size to refuse it.
         for (std::size_t i = 0; i < 127; ++i) f.u32(f.at(5) + 4 * i, 0);
         f.u32(f.at(5) + 508, 5);
         f.u32(68, 5);
         f.entry(1, u"S", 2, 4, 0xFFFFFF00);
       },
       Problem::Kind::streamLargerThanFile},
      {"a stream whose chain runs to a sector far beyond the file",
       [](Image& f) {
         // The claimed 9 * 512 = 4608 bytes fit in the 5120-byte file and exceed the cutoff, so
         // the size is accepted. The chain supplies sectors 4 to 8, and the sixth step leaves the
         // file.
         for (std::uint32_t n = 4; n < 8; ++n) f.fat(n, n + 1);
         f.fat(8, 0xFFFFFF00);
         f.entry(1, u"S", 2, 4, 9 * 512);
       },
       Problem::Kind::damagedStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claim);
    Image image(512, 9);
    // Set before forge, since the case that rewrites the root passes child 1 itself.
    image.u32(image.record(0) + 76, 1);
    c.forge(image);
    // The limit of 32 MiB is far below the 4 GiB claimed. Only Problem is caught inside, so
    // running out of memory is not mistaken for the expected refusal, and a problem of the wrong
    // kind is returned as text for the failure message.
    const auto result = CorvalinTest::runWithMemoryLimit(32 << 20, [&]() -> std::string {
      try {
        const CompoundFile file(image.bytes);
        (void)file.stream(1);
        return "no problem";
      } catch (const Problem& problem) {
        if (problem.kind() != c.kind) return std::string("problem: ") + problem.what();
      }
      return "";
    });
    EXPECT_EQ(result.status, 0) << result.message;
  }
}

TEST(CompoundFileReader, StreamsFromMiniAndRegularSectors) {
  // Regular stream chain: sectors 4 → 6 → 5. Mini stream sector 2 holds mini sectors 0..7.
  struct Case {
    const char* what;
    std::uint32_t cutoff;
    std::uint32_t start;
    std::uint32_t size;
    ByteBuffer expected;
  };
  // Builds the expected bytes from the fill values in chain order, 4, 6, 5, then cuts them to
  // length. The three sectors cover at most 1536 bytes; resize would pad a longer request with
  // zeros.
  auto regular = [](std::size_t length) {
    ByteBuffer out;
    for (std::uint8_t fill : {0x44, 0x46, 0x45}) out.insert(out.end(), 512, fill);
    out.resize(length);
    return out;
  };
  // The same for mini sectors 0, 3, 2: 150 bytes are 64 of 0x10, 64 of 0x13 and 22 of 0x12.
  auto mini = [](std::size_t length) {
    ByteBuffer out;
    for (std::uint8_t fill : {0x10, 0x13, 0x12}) out.insert(out.end(), 64, fill);
    out.resize(length);
    return out;
  };
  // A stream lies in the mini stream only if its size is strictly below the cutoff: 1500 against
  // 1500 is regular, 150 against 151 is mini. The same start number means a different place in
  // each, so a wrong choice returns wrong bytes.
  const Case cases[] = {
      {"10 bytes in the mini stream", 4096, 0, 10, mini(10)},
      {"across three mini sectors, chain 0 → 3 → 2", 4096, 0, 150, mini(150)},
      {"size equal to the cutoff reads regular sectors", 1500, 4, 1500, regular(1500)},
      {"one byte below the cutoff reads the mini stream", 151, 0, 150, mini(150)},
      {"whole sectors", 1, 4, 1536, regular(1536)},
      {"empty with no start", 4096, ENDOFCHAIN, 0, {}},
      {"empty with a start", 4096, 0, 0, {}},
      {"cutoff 0: everything is regular", 0, 4, 3, regular(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image image;
    image.u32(56, c.cutoff);
    image.fat(4, 6);
    image.fat(6, 5);
    image.fat(5, ENDOFCHAIN);
    // Each sector and mini sector is filled with a value made from its own number, so a mismatch
    // shows which one was read instead.
    for (std::size_t s = 4; s <= 6; ++s) image.fillSector(s, static_cast<std::uint8_t>(0x40 + s));
    // The root's size of 512 makes all 8 mini sectors of sector 2 part of the mini stream, and
    // child 1 lets the stream be found by name.
    image.entry(0, u"Root Entry", 5, 2, 512, FREESECT, FREESECT, 1);
    for (std::size_t m = 0; m < 8; ++m) {
      std::fill_n(image.bytes.begin() + static_cast<std::ptrdiff_t>(image.at(2) + 64 * m), 64,
                  static_cast<std::uint8_t>(0x10 + m));
    }
    image.miniFat(0, 3);
    image.miniFat(3, 2);
    image.miniFat(2, ENDOFCHAIN);
    image.entry(1, u"Data", 2, c.start, c.size);
    image.u32(image.record(1) + 124, 0xFFFFFFFF);  // the size's high half is never read
    const CompoundFile file(image.bytes);
    EXPECT_EQ(file.stream(1).copy(), c.expected);
    const auto named = file.stream("data", 0);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->copy(), c.expected);
  }
}

TEST(CompoundFileReader, StreamFailures) {
  struct Case {
    const char* fault;
    std::int64_t index;
    std::function<void(Image&)> arrange;
    Problem::Kind kind;
  };
  const auto none = [](Image&) {};
  // The image has 30 sectors, 0 to 29, and a cutoff of 512, so the 1024-byte stream "Data" is
  // regular until a case makes it smaller. Directory indexes run from 0 to 3, as one 512-byte
  // sector holds four records.
  const Case cases[] = {
      {"index -1", -1, none, Problem::Kind::noSuchStream},
      {"index = number of entries", 4, none, Problem::Kind::noSuchStream},
      {"the root", 0, none, Problem::Kind::noSuchStream},
      {"a storage", 1, [](Image& f) { f.bytes[f.record(1) + 66] = 1; },
       Problem::Kind::noSuchStream},
      {"an unallocated entry", 2, none, Problem::Kind::noSuchStream},
      {"size beyond file plus mini stream", 1,
       [](Image& f) { f.u32(f.record(1) + 120, 31 * 512 + 64 + 1); },
       Problem::Kind::streamLargerThanFile},
      {"chain ends one sector short", 1, [](Image& f) { f.u32(f.record(1) + 120, 1025); },
       Problem::Kind::streamCutOff},
      {"chain runs to a sector number beyond the FAT", 1,
       [](Image& f) {
         // A size of 1100 needs a third sector after 4 and 5, which makes the reader follow the
         // bad link.
         f.fat(5, 300);
         f.u32(f.record(1) + 120, 1100);
       },
       Problem::Kind::damagedStream},
      {"chain runs beyond the file", 1,
       [](Image& f) {
         // Unlike 300, sector 30 does have an entry in the 128-entry FAT; it is the file that ends
         // at sector 29.
         f.fat(5, 30);
         f.u32(f.record(1) + 120, 1536);
       },
       Problem::Kind::damagedStream},
      {"start beyond the file", 1, [](Image& f) { f.u32(f.record(1) + 116, 31); },
       Problem::Kind::damagedStream},
      {"no start but a size", 1, [](Image& f) { f.u32(f.record(1) + 116, ENDOFCHAIN); },
       Problem::Kind::streamCutOff},
      {"mini chain beyond the mini stream", 1,
       [](Image& f) {
         // 100 bytes need two mini sectors, but the root's 64 bytes hold only mini sector 0, so
         // the link to mini sector 1 leaves the mini stream.
         f.u32(f.record(1) + 120, 100);
         f.u32(f.record(1) + 116, 0);
         f.miniFat(0, 1);
       },
       Problem::Kind::damagedStream},
      {"mini chain that loops past the mini FAT's 128 entries", 1,
       [](Image& f) {
         // The raised cutoff sends 9000 bytes to the mini stream, where they need 141 steps, more
         // than the mini FAT's 128 entries. The size itself is below 15936, so the loop is what
         // gets reported.
         f.u32(56, 100000);
         f.u32(f.record(1) + 120, 9000);
         f.u32(f.record(1) + 116, 0);
         f.miniFat(0, 0);
       },
       Problem::Kind::damagedStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Image image(512, 30);
    image.u32(56, 512);
    image.entry(0, u"Root Entry", 5, 2, 64, FREESECT, FREESECT, 1);
    image.entry(1, u"Data", 2, 4, 1024);  // sectors 4 → 5
    image.fat(4, 5);
    image.fat(5, ENDOFCHAIN);
    c.arrange(image);
    // Built outside expectProblem on purpose: faults confined to one stream must not stop the file
    // from opening.
    const CompoundFile file(image.bytes);
    expectProblem(c.kind, [&] { (void)file.stream(c.index); });
    // Looking the same entry up by name gives an empty result where the index throws, and this
    // holds for a storage as well as for a damaged stream.
    if (c.index == 1) {
      EXPECT_FALSE(file.stream("Data", 0));
    }
  }
}

TEST(CompoundFileReader, LargeSectors) {
  // 4096-byte sectors: the header sector is 4096 bytes, of which the fields use 512.
  Image image(4096, 6);
  image.u32(56, 4096);
  image.entry(0, u"Root Entry", 5, 2, 64, FREESECT, FREESECT, 1);
  image.entry(1, u"Whole", 2, 4, 5000, FREESECT, 2);
  // Shares sector 5 with the end of "Whole"; the reader follows each chain on its own and does not
  // object to the overlap.
  image.entry(2, u"Short", 2, 5, 5000);
  image.fat(4, 5);
  image.fat(5, ENDOFCHAIN);
  image.fillSector(4, 0x34);
  image.fillSector(5, 0x35);
  // "Short" claims 5000 bytes but its chain is the one 4096-byte sector 5.
  const CompoundFile file(image.bytes);
  // 5000 bytes are one full sector of 4096 and 904 bytes of the next.
  ByteBuffer expected(4096, 0x34);
  expected.insert(expected.end(), 904, 0x35);
  EXPECT_EQ(file.stream(1).copy(), expected);
  expectProblem(Problem::Kind::streamCutOff, [&] { (void)file.stream(2); });
}

TEST(CompoundFileReader, Names) {
  struct Case {
    const char* what;
    std::function<void(Image&)> arrange;
    std::string expected;
  };
  // Writes units and length independently, so the two can disagree. Units that are not given stay
  // zero from the entry() call that comes before arrange.
  auto rawName = [](Image& f, std::initializer_list<std::uint16_t> units, std::uint16_t length) {
    const std::size_t r = f.record(1);
    std::size_t k = 0;
    for (std::uint16_t u : units) f.u16(r + 2 * k++, u);
    f.u16(r + 64, length);
  };
  const std::u16string forty(40, u'x');
  const Case cases[] = {
      {"length 0",
       [&](Image& f) {
         rawName(f, {'A', 'B'}, 0);
       },
       ""},
      {"length 1",
       [&](Image& f) {
         rawName(f, {'A', 'B'}, 1);
       },
       ""},
      {"length 2 (terminator only)",
       [&](Image& f) {
         rawName(f, {'A', 'B'}, 2);
       },
       ""},
      {"length 5: an odd count still reads the unit it starts",
       [&](Image& f) {
         // The byte length is rounded up to units and the terminator taken off: 5 bytes are 3
         // units, which leaves "AB". Rounding down would lose the B.
         rawName(f, {'A', 'B', 'C'}, 5);
       },
       "AB"},
      {"units after a zero unit still count",
       [&](Image& f) {
         // 8 bytes are 4 units less the terminator, so the zero in the middle belongs to the name.
         // The expected string needs its explicit length of 3, or it would end at that zero.
         rawName(f, {'A', 0, 'B'}, 8);
       },
       std::string("A\0B", 3)},
      {"length 200 reads 31 units",
       [&](Image& f) {
         // All 32 units are filled, so reading one too many would add an "f" after the expected 31
         // characters.
         for (int k = 0; k < 32; ++k)
           f.u16(f.record(1) + 2 * k, static_cast<std::uint16_t>('a' + k % 26));
         f.u16(f.record(1) + 64, 200);
       },
       "abcdefghijklmnopqrstuvwxyzabcde"},
      {"non-ASCII",
       [&](Image& f) {
         // The last two units are a surrogate pair and must become one character of four UTF-8
         // bytes, not two of three bytes each.
         rawName(f, {0x00C4, 0x20AC, 0xD83D, 0xDE00}, 10);
       },
       "\xC3\x84\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone high surrogate",
       [&](Image& f) {
         // A surrogate without its partner becomes U+FFFD, and the unit after it is kept. The
         // expected literal is split because the b would otherwise be read as part of the hex
         // escape.
         rawName(f, {'a', 0xD800, 'b'}, 8);
       },
       "a\xEF\xBF\xBD"
       "b"},
      {"lone low surrogate at the end",
       [&](Image& f) {
         rawName(f, {'a', 0xDC00}, 6);
       },
       "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image image;
    image.entry(1, u"", 2, ENDOFCHAIN, 0);
    c.arrange(image);
    const CompoundFile file(image.bytes);
    ASSERT_EQ(file.entries().size(), 4u);
    EXPECT_EQ(file.entries()[1].name, c.expected);
  }
}

TEST(CompoundFileReader, EntriesKeepEveryRecord) {
  Image image;
  image.entry(1, u"Stream", 2, 7, 1234);
  // Cuts the file to 2048 bytes, which removes the mini FAT sector. The header's link to it has to
  // be ended below, or opening would fail with a damaged chain.
  image.bytes.resize(image.at(3));  // only the FAT, the directory and sector 2
  image.entry(0, u"Root Entry", 5, ENDOFCHAIN, 0, FREESECT, FREESECT, 1);
  image.u32(60, ENDOFCHAIN);
  const CompoundFile file(image.bytes);
  ASSERT_EQ(file.entries().size(), 4u);  // unallocated records included
  EXPECT_EQ(file.entries()[0].name, "Root Entry");
  EXPECT_EQ(file.entries()[0].kind, 5);
  EXPECT_EQ(file.entries()[1].kind, 2);
  // Sector 7 is not in the file, yet the entry is listed as recorded; start and size are not
  // checked until the stream is read.
  EXPECT_EQ(file.entries()[1].start, 7);
  EXPECT_EQ(file.entries()[1].size, 1234);
  EXPECT_EQ(file.entries()[2].kind, 0);
  EXPECT_EQ(file.entries()[2].name, "");
}

TEST(CompoundFileReader, ChildrenAndFind) {
  // Entry 1 "beta" (root of the children's tree) → left 3 "Alpha", right 2 "gamma";
  // 3's right links back to 1, 2's left is the root entry itself, 2's right is 99 (no entry).
  Image image(512, 8);
  image.u32(image.record(0) + 76, 1);
  image.entry(1, u"beta", 2, ENDOFCHAIN, 0, 3, 2);
  image.entry(2, u"gamma", 1, 0, 0, 0, 99);
  image.entry(3, u"Alpha", 2, ENDOFCHAIN, 0, FREESECT, 1);
  const CompoundFile file(image.bytes);

  // The walk takes entry 1, then its left and right links, visiting an entry once even when a link
  // leads back to it, and skips 99. The result is in index order, not in the tree's order, which
  // would put 3 first.
  EXPECT_EQ(file.children(0), (std::vector<std::int64_t>{0, 1, 2, 3}));  // a link back to 0
  EXPECT_EQ(file.children(-1), std::vector<std::int64_t>{});
  EXPECT_EQ(file.children(4), std::vector<std::int64_t>{});
  EXPECT_EQ(file.children(3), std::vector<std::int64_t>{});

  struct Case {
    const char* name;
    std::optional<std::int64_t> expected;
  };
  // "Root Entry" is found only because the link back to 0 made the root one of its own children.
  // "GAMMA" matches a storage, so find is not limited to streams, and "alph" shows that a prefix
  // is not enough.
  const Case cases[] = {
      {"alpha", 3},
      {"ALPHA", 3},
      {"Beta", 1},
      {"GAMMA", 2},
      {"delta", std::nullopt},
      {"alph", std::nullopt},
      {"", std::nullopt},
      {"Root Entry", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file.find(c.name, 0), c.expected);
  }
  // A parent index outside the directory gives no match instead of a problem.
  EXPECT_EQ(file.find("alpha", 7), std::nullopt);
}

TEST(CompoundFileReader, FindIgnoresCaseBeyondASCIIAndPrefersTheLowerIndex) {
  Image image(512, 8);
  // The tree starts at 2, with 1 on its left and 3 on its right, so returning the first match met
  // on the walk could give 2 where 1 is expected.
  image.u32(image.record(0) + 76, 2);
  image.entry(1, u"\u00C4RGER", 2, ENDOFCHAIN, 0);
  image.entry(2, u"\u00E4rger", 2, ENDOFCHAIN, 0, 1, 3);
  image.entry(3, u"STRASSE", 2, ENDOFCHAIN, 0);
  const CompoundFile file(image.bytes);
  EXPECT_EQ(file.find("\xC3\xA4RGER", 0), 1);  // "äRGER" matches both; 1 is the lower index
  EXPECT_EQ(file.find("stra\xC3\x9F"
                      "e",
                      0),
            3);  // "straße" folds to "strasse"
}

TEST(CompoundFileReader, OpensFromAFile) {
  Image image;
  image.u32(image.record(0) + 76, 1);
  image.entry(1, u"S", 2, 0, 3);
  image.fillSector(2, 7);
  image.miniFat(0, ENDOFCHAIN);
  const auto path = std::filesystem::temp_directory_path() /
                    ("cfb-reader-" + std::to_string(::getpid()) + ".cfb");
  {
    // The stream lives in its own block so that it is flushed and closed before the reader opens
    // the path.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.bytes.data()),
              static_cast<std::streamsize>(image.bytes.size()));
  }
  const CompoundFile file(path);
  EXPECT_EQ(file.stream(1).copy(), (ByteBuffer{7, 7, 7}));
  // Removing the file makes the second open fail, which must come through as a std::system_error
  // carrying ENOENT, not as a Problem.
  std::filesystem::remove(path);
  try {
    (void)CompoundFile(path);
    ADD_FAILURE() << "opened a missing file";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
}

TEST(CompoundFileReader, EveryTruncatedPrefixFailsCleanly) {
  Image image(512, 10);
  image.entry(0, u"Root Entry", 5, 2, 128, FREESECT, FREESECT, 1);
  image.entry(1, u"Mini", 2, 0, 100, FREESECT, 2);  // mini sectors 0 → 1
  image.entry(2, u"Big", 2, 4, 3000);               // sectors 4 → 5 → … → 9
  image.u32(56, 512);                               // the mini stream cutoff
  image.miniFat(0, 1);
  image.miniFat(1, ENDOFCHAIN);
  // Links 4 to 9, six sectors with 3072 bytes for the 3000 claimed. Sector 9 is the last in the
  // file, so even a prefix one byte short damages this stream.
  for (std::uint32_t s = 4; s < 9; ++s) image.fat(s, s + 1);
  image.fat(9, ENDOFCHAIN);
  const CompoundFile whole(image.bytes);
  ASSERT_EQ(whole.stream(2).size(), 3000u);
  // The whole length is left out, as that file is the one that reads without a problem.
  for (std::size_t length = 0; length < image.bytes.size(); ++length) {
    SCOPED_TRACE(length);
    const ByteBuffer prefix(image.bytes.begin(),
                            image.bytes.begin() + static_cast<std::ptrdiff_t>(length));
    try {
      const CompoundFile file(prefix);
      // Opening needs sectors 0 to 3 complete, so the shortest prefix that may get here has 5 *
      // 512 = 2560 bytes. From then on "Mini" must read exactly as in the whole file, as its data
      // lies in sector 2.
      EXPECT_GE(length, image.at(4));  // header, FAT, directory, mini stream and mini FAT whole
      EXPECT_EQ(file.stream(1), whole.stream(1));
      // Big's last sectors are cut off: its size outgrows the file, or its chain leaves it.
      expectProblem(
          length + 128 < 3000 ? Problem::Kind::streamLargerThanFile : Problem::Kind::damagedStream,
          [&] { (void)file.stream(2); });
    } catch (const Problem& problem) {
      // Below 512 bytes the header is incomplete; below 1024 the FAT sector is; from there to 2559
      // the directory, mini stream or mini FAT chain runs out of the file.
      const Problem::Kind expected = length < 512           ? Problem::Kind::notACompoundFile
                                     : length < image.at(1) ? Problem::Kind::fileCutOff
                                                            : Problem::Kind::damagedChain;
      EXPECT_EQ(problem.kind(), expected);
    }
  }
}
