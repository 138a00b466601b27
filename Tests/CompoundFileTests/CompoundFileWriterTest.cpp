// SPDX-License-Identifier: GPL-3.0-or-later
// The writer's exact layouts, checked field by field against the format's tables.
#include <gtest/gtest.h>

#include <functional>

#include "CorvalinBase/CompoundFile.h"
#include "CorvalinBase/internal/CfbLayout.h"

using namespace CorvalinBase;
using Node = CompoundFileWriter::Node;

namespace {

// FREESECT serves two purposes in these tests: it marks an unused FAT or DIFAT slot, and in a
// directory record it means no sibling or no child.
constexpr std::uint32_t FREESECT = 0xFFFFFFFF;
constexpr std::uint32_t ENDOFCHAIN = 0xFFFFFFFE;
constexpr std::uint32_t FATSECT = 0xFFFFFFFD;
constexpr std::uint32_t DIFSECT = 0xFFFFFFFC;

// Reads little-endian. The bytes promote to int, so the top one is cast to unsigned before the
// shift by 24; a byte of 0x80 or more would not fit a signed int. The caller must keep off + 3
// inside the buffer, which is why several tests assert the file size before reading fields.
std::uint32_t u32(const ByteBuffer& b, std::size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<std::uint32_t>(b[off + 3]) << 24;
}
std::uint16_t u16(const ByteBuffer& b, std::size_t off) {
  return static_cast<std::uint16_t>(b[off] | b[off + 1] << 8);
}
// Byte offset of sector n. The header fills the first 512 bytes, so sector 0 starts at 512 and
// sector 3 at 2048.
std::size_t sector(std::size_t n) { return 512 * (n + 1); }

// A directory record of a written file, by entry index.
struct Record {
  // Held by reference, so the written buffer must outlive every Record made from it.
  const ByteBuffer& file;
  std::size_t at;
  // Header offset 48 gives the directory's first sector, and records are 128 bytes, four to a
  // sector. The FAT is not consulted, so an index above 3 relies on the directory sectors being
  // adjacent: with the directory at sector 2, entry 5 is at 1536 + 640 = 2176.
  Record(const ByteBuffer& f, std::size_t index) : file(f), at(sector(u32(f, 48)) + 128 * index) {}
  std::uint16_t nameLength() const { return u16(file, at + 64); }
  std::u16string name() const {
    std::u16string out;
    // The stored length is in bytes and includes the two-byte terminator, so 22 yields the 10
    // units of "Root Entry". Adding 2 to k, rather than subtracting 2 from the length, keeps a
    // length of 0 from wrapping to a huge bound.
    for (std::size_t k = 0; k + 2 < nameLength(); k += 2)
      out += static_cast<char16_t>(u16(file, at + k));
    return out;
  }
  std::uint8_t type() const { return file[at + 66]; }
  std::uint8_t colour() const { return file[at + 67]; }
  std::uint32_t left() const { return u32(file, at + 68); }
  std::uint32_t right() const { return u32(file, at + 72); }
  std::uint32_t child() const { return u32(file, at + 76); }
  std::uint32_t start() const { return u32(file, at + 116); }
  std::uint64_t size() const {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return u32(file, at + 120) | std::uint64_t{u32(file, at + 124)} << 32;
  }
};

// Repeatable test content: each byte is 7 more than the last, modulo 256, so bytes(10) runs 1, 8,
// 15 up to 64. A different seed shifts the whole pattern.
ByteBuffer bytes(std::size_t length, std::uint8_t seed = 1) {
  ByteBuffer out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

}  // namespace

TEST(CompoundFileWriter, EmptyWriterIs1536Bytes) {
  const ByteBuffer file = CompoundFileWriter().data();
  // Three blocks of 512: header, one directory sector, one FAT sector. The assertion is fatal
  // because the reads below would otherwise run past a shorter buffer.
  ASSERT_EQ(file.size(), 1536u);
  // Header, field by field.
  const std::uint8_t magic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  EXPECT_TRUE(std::equal(std::begin(magic), std::end(magic), file.begin()));
  for (std::size_t i = 8; i < 24; ++i) EXPECT_EQ(file[i], 0) << i;
  EXPECT_EQ(u16(file, 24), 0x3E);
  EXPECT_EQ(u16(file, 26), 3);
  EXPECT_EQ(u16(file, 28), 0xFFFE);
  // Sector sizes are stored as powers of two: 1 << 9 is the 512-byte sector, and the 6 below gives
  // 64-byte mini sectors.
  EXPECT_EQ(u16(file, 30), 9);
  EXPECT_EQ(u16(file, 32), 6);
  for (std::size_t i = 34; i < 44; ++i) EXPECT_EQ(file[i], 0) << i;
  EXPECT_EQ(u32(file, 44), 1u);  // FAT sectors
  EXPECT_EQ(u32(file, 48), 0u);  // directory: sector 0
  EXPECT_EQ(u32(file, 52), 0u);
  EXPECT_EQ(u32(file, 56), 4096u);
  EXPECT_EQ(u32(file, 60), ENDOFCHAIN);  // no mini FAT
  EXPECT_EQ(u32(file, 64), 0u);
  EXPECT_EQ(u32(file, 68), ENDOFCHAIN);  // no DIFAT
  EXPECT_EQ(u32(file, 72), 0u);
  EXPECT_EQ(u32(file, 76), 1u);  // the FAT is sector 1
  // The header holds 109 FAT sector numbers; the last, at 76 + 4 * 108 = 508, ends exactly at byte
  // 512.
  for (std::size_t k = 1; k < 109; ++k) EXPECT_EQ(u32(file, 76 + 4 * k), FREESECT) << k;
  // Sector 0: the root entry and three unallocated records.
  const Record root(file, 0);
  EXPECT_EQ(root.name(), u"Root Entry");
  EXPECT_EQ(root.nameLength(), 22);
  EXPECT_EQ(root.type(), 5);
  EXPECT_EQ(root.colour(), 1);
  EXPECT_EQ(root.left(), FREESECT);
  EXPECT_EQ(root.right(), FREESECT);
  EXPECT_EQ(root.child(), FREESECT);
  EXPECT_EQ(root.start(), ENDOFCHAIN);
  EXPECT_EQ(root.size(), 0u);
  // A directory sector is always filled out to four records. An unused one is zero except for
  // bytes 68 to 79, the left, right and child links, which must read as FREESECT rather than as
  // entry 0.
  for (std::size_t i = 1; i < 4; ++i) {
    const std::size_t at = sector(0) + 128 * i;
    for (std::size_t k = 0; k < 68; ++k) EXPECT_EQ(file[at + k], 0) << i << ":" << k;
    for (std::size_t k = 68; k < 80; ++k) EXPECT_EQ(file[at + k], 0xFF) << i << ":" << k;
    for (std::size_t k = 80; k < 128; ++k) EXPECT_EQ(file[at + k], 0) << i << ":" << k;
  }
  // Sector 1: the FAT.
  EXPECT_EQ(u32(file, sector(1)), ENDOFCHAIN);
  // The FAT has an entry for its own sector too, marked FATSECT instead of being chained.
  EXPECT_EQ(u32(file, sector(1) + 4), FATSECT);
  for (std::size_t k = 2; k < 128; ++k) EXPECT_EQ(u32(file, sector(1) + 4 * k), FREESECT) << k;
}

TEST(CompoundFileWriter, OneSmallStreamIs2560Bytes) {
  CompoundFileWriter writer;
  writer.root()->add(Node::stream("Ten", bytes(10)));
  const ByteBuffer file = writer.data();
  // Five blocks of 512: header, mini stream, mini FAT, directory and FAT.
  ASSERT_EQ(file.size(), 2560u);
  // Sector 0: the mini stream, 10 content bytes then zeros.
  EXPECT_TRUE(std::equal(file.begin() + 512, file.begin() + 522, bytes(10).begin()));
  for (std::size_t i = 522; i < 1024; ++i) EXPECT_EQ(file[i], 0) << i;
  // Sector 1: the mini FAT.
  EXPECT_EQ(u32(file, 60), 1u);
  EXPECT_EQ(u32(file, 64), 1u);
  EXPECT_EQ(u32(file, sector(1)), ENDOFCHAIN);
  for (std::size_t k = 1; k < 128; ++k) EXPECT_EQ(u32(file, sector(1) + 4 * k), FREESECT);
  // Sector 2: the directory.
  EXPECT_EQ(u32(file, 48), 2u);
  const Record root(file, 0), ten(file, 1);
  // The root entry's start and size describe the mini stream as a whole. Its size counts full mini
  // sectors, so 10 bytes of content give 64, while the stream's own record keeps 10.
  EXPECT_EQ(root.start(), 0u);
  EXPECT_EQ(root.size(), 64u);
  EXPECT_EQ(root.child(), 1u);
  EXPECT_EQ(ten.type(), 2);
  // This is a mini sector number, not a regular sector number; both happen to be 0 here.
  EXPECT_EQ(ten.start(), 0u);
  EXPECT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.colour(), 1);
  // Sector 3: the FAT, each of sectors 0 to 2 a one-sector chain.
  EXPECT_EQ(u32(file, 76), 3u);
  const std::uint32_t fat[] = {ENDOFCHAIN, ENDOFCHAIN, ENDOFCHAIN, FATSECT, FREESECT};
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(u32(file, sector(3) + 4 * k), fat[k]) << k;
}

// Walks the lengths around each boundary. Below 4096 bytes a stream goes into 64-byte mini
// sectors, from 4096 on it gets regular sectors, and an empty stream takes none and starts at
// ENDOFCHAIN.
TEST(CompoundFileWriter, StreamPlacement) {
  struct Case {
    std::size_t length;
    std::uint32_t start;      // first sector or mini sector
    std::size_t bigSectors;   // regular sectors of its own
    std::size_t miniSectors;  // mini sectors taken
  };
  const Case cases[] = {
      {0, ENDOFCHAIN, 0, 0}, {1, 0, 0, 1},    {64, 0, 0, 1},   {65, 0, 0, 2},
      {4095, 0, 0, 64},      {4096, 0, 8, 0}, {4097, 0, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    CompoundFileWriter writer;
    writer.root()->add(Node::stream("S", bytes(c.length)));
    const ByteBuffer file = writer.data();
    const Record root(file, 0), stream(file, 1);
    EXPECT_EQ(stream.start(), c.start);
    EXPECT_EQ(stream.size(), c.length);
    EXPECT_EQ(root.size(), 64 * c.miniSectors);
    // Regular sectors: own run, mini stream, mini FAT, directory; then one FAT sector.
    const std::size_t n =
        c.bigSectors + (c.miniSectors ? (64 * c.miniSectors + 511) / 512 + 1 : 0) + 1;
    // For length 65, two mini sectors give (128 + 511) / 512 = 1 mini stream sector, plus one for
    // the mini FAT and one for the directory, so n is 3 and the file has 5 * 512 = 2560 bytes.
    EXPECT_EQ(file.size(), 512 * (1 + n + 1));
    // The FAT directly follows the n regular sectors, so it is at sector(n). The big stream starts
    // at sector 0, so entry k must point to k + 1 until the last one ends the chain.
    if (c.bigSectors) {
      for (std::size_t k = 0; k + 1 < c.bigSectors; ++k) {
        EXPECT_EQ(u32(file, sector(n) + 4 * k), k + 1);
      }
      EXPECT_EQ(u32(file, sector(n) + 4 * (c.bigSectors - 1)), ENDOFCHAIN);
    }
    if (c.miniSectors) {
      // Mini FAT entries link mini sectors in the same way. The largest case needs 64 entries,
      // well inside the 128 of one sector.
      const std::size_t miniFAT = sector(u32(file, 60));
      for (std::size_t k = 0; k + 1 < c.miniSectors; ++k)
        EXPECT_EQ(u32(file, miniFAT + 4 * k), k + 1);
      EXPECT_EQ(u32(file, miniFAT + 4 * (c.miniSectors - 1)), ENDOFCHAIN);
    }
  }
}

// FAT and DIFAT sectors need FAT entries themselves, so the counts depend on each other. With n =
// 13843, 13843 + 109 = 13952 = 128 * 109 fits exactly. One more sector needs a 110th FAT sector,
// which the header's 109 slots cannot list, so a DIFAT sector appears. Each of those lists 127
// more: 236 FAT sectors need one, 237 need two.
TEST(CompoundFileWriter, FATAndDIFATSizing) {
  struct Case {
    std::uint64_t n;
    std::uint64_t fat, difat;
  };
  const Case cases[] = {
      {0, 1, 0},       {127, 1, 0},     {128, 2, 0},     {254, 2, 0},     {255, 3, 0},
      {13843, 109, 0}, {13844, 110, 1}, {29971, 236, 1}, {29972, 237, 2}, {1000000, 7875, 62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const auto layout = internal::cfbFATLayout(c.n);
    EXPECT_EQ(layout.fatSectors, c.fat);
    EXPECT_EQ(layout.difatSectors, c.difat);
    // The FAT covers everything, and one FAT sector fewer would not.
    EXPECT_GE(128 * layout.fatSectors, c.n + layout.fatSectors + layout.difatSectors);
  }
}

TEST(CompoundFileWriter, FATAndDIFATInWrittenFiles) {
  // One big stream of k sectors plus one directory sector gives n = k + 1.
  struct Case {
    std::uint64_t n, fat, difat;
  };
  for (const Case c :
       {Case{127, 1, 0}, Case{128, 2, 0}, Case{13843, 109, 0}, Case{13844, 110, 1}}) {
    SCOPED_TRACE(c.n);
    CompoundFileWriter writer;
    // The shortest content here is 126 * 512 = 64512 bytes, above the 4096 limit, so there is no
    // mini stream or mini FAT to disturb the count.
    const ByteBuffer content = bytes(512 * (c.n - 1), 3);
    writer.root()->add(Node::stream("Big", content));
    const ByteBuffer file = writer.data();
    ASSERT_EQ(file.size(), 512 * (1 + c.n + c.fat + c.difat));
    EXPECT_EQ(u32(file, 44), c.fat);
    EXPECT_EQ(u32(file, 72), c.difat);
    EXPECT_EQ(u32(file, 48), c.n - 1);  // the directory is the last regular sector
    // The order on disk is regular sectors, FAT, DIFAT. For n = 13844 the FAT takes sectors 13844
    // to 13953 and the DIFAT sector is 13954.
    EXPECT_EQ(u32(file, 68), c.difat ? c.n + c.fat : ENDOFCHAIN);
    for (std::uint64_t k = 0; k < 109; ++k) {
      EXPECT_EQ(u32(file, 76 + 4 * k), k < c.fat ? c.n + k : FREESECT) << k;
    }
    const std::size_t fat = sector(c.n);
    // The FAT sectors are adjacent, so the entry for any sector can be indexed from the start of
    // the first one, even when it lies in a later FAT sector.
    for (std::uint64_t k = 0; k < c.fat; ++k) EXPECT_EQ(u32(file, fat + 4 * (c.n + k)), FATSECT);
    if (c.difat) {
      EXPECT_EQ(u32(file, fat + 4 * (c.n + c.fat)), DIFSECT);
      const std::size_t difat = sector(c.n + c.fat);
      EXPECT_EQ(u32(file, difat), c.n + 109);  // FAT sector 109
      EXPECT_EQ(u32(file, difat + 4), FREESECT);
      // The last four bytes of a DIFAT sector link to the next one, which leaves 127 of its 128
      // slots for FAT sector numbers.
      EXPECT_EQ(u32(file, difat + 508), ENDOFCHAIN);
    }
    const CompoundFile reader(file);
    EXPECT_EQ(reader.stream(1).copy(), content);
  }
}

// Siblings compare by the length of their upper-cased UTF-16 key first, then by its units. The
// length is taken after upper-casing: ß becomes SS, two units, and so falls between SR and ST
// instead of ahead of both.
TEST(CompoundFileWriter, SiblingOrder) {
  struct Case {
    std::vector<std::string> names;   // insertion order
    std::vector<std::string> sorted;  // expected order
  };
  const Case cases[] = {
      {{"ZZ", "a", "B"}, {"a", "B", "ZZ"}},                  // shorter first
      {{"ABD", "abc", "ABB"}, {"ABB", "abc", "ABD"}},        // then upper-case units
      {{"Item", "ITEM", "item"}, {"Item", "ITEM", "item"}},  // equal keys keep insertion
      {{"SR", "\xC3\x9F", "ST"}, {"SR", "\xC3\x9F", "ST"}},  // ß upper-cases to SS
      {{"\xC3\xA9", "F"}, {"F", "\xC3\xA9"}},                // É (U+00C9) after F
      {{"\x01", "_", "["}, {"\x01", "[", "_"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sorted.front());
    // The written tree, read in order, gives the sorted names.
    CompoundFileWriter writer;
    // Empty streams keep the case down to directory records, the only part that ordering affects.
    for (const std::string& name : c.names) writer.root()->add(Node::stream(name, {}));
    const ByteBuffer file = writer.data();
    const CompoundFile reader(file);
    std::vector<std::string> inOrder;
    // Visits left subtree, entry, right subtree, which gives ascending order in a search tree.
    // Links come from the raw record and names from the reader, so both must number entries alike.
    // A std::function is used because the lambda has to call itself by name.
    std::function<void(std::uint32_t)> walk = [&](std::uint32_t index) {
      if (index == FREESECT) return;
      const Record record(file, index);
      walk(record.left());
      inOrder.push_back(reader.entries()[index].name);
      walk(record.right());
    };
    walk(Record(file, 0).child());
    EXPECT_EQ(inOrder, c.sorted);
  }
  EXPECT_EQ(internal::cfbSiblingKey(u"stra\u00DFe"), u"STRASSE");
  EXPECT_EQ(internal::cfbSiblingKey(u"\u00E9t\u00E9"), u"\u00C9T\u00C9");
}

// Pins the exact balanced tree, not just its order. The middle sibling becomes the parent, the
// lower of the two when the count is even: of A to D it is B, with A on its left and C on its
// right, and D below C. In these cases red marks only entries on an unfilled last level, so every
// path down crosses equally many black ones; with 1, 3 or 7 siblings all are black.
TEST(CompoundFileWriter, SiblingTreeShapesAndColours) {
  constexpr std::uint8_t R = 0, B = 1;
  constexpr std::uint32_t X = FREESECT;
  struct Shape {
    std::uint32_t left, right;
    std::uint8_t colour;
  };
  struct Case {
    std::string names;  // one child per letter, inserted in reverse so sorting matters
    std::uint32_t root;
    std::vector<Shape> shapes;  // per entry 1.. in insertion order
  };
  // Entry indices follow insertion order: with names inserted reversed, "D" is 1, "C" 2, …
  const Case cases[] = {
      {"A", 1, {{X, X, B}}},
      {"AB", 2, {{X, X, R}, {X, 1, B}}},                          // B=1, A=2: A root, B red right
      {"ABC", 2, {{X, X, B}, {3, 1, B}, {X, X, B}}},              // C=1, B=2, A=3
      {"ABCD", 3, {{X, X, R}, {X, 1, B}, {4, 2, B}, {X, X, B}}},  // D=1 red under C=2; B=3 root
      {"ABCDEFG", 4, {{X, X, B}, {3, 1, B}, {X, X, B}, {6, 2, B}, {X, X, B}, {7, 5, B}, {X, X, B}}},
      {"ABCDEFGH",
       5,
       {{X, X, R}, {X, 1, B}, {4, 2, B}, {X, X, B}, {7, 3, B}, {X, X, B}, {8, 6, B}, {X, X, B}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    CompoundFileWriter writer;
    for (auto it = c.names.rbegin(); it != c.names.rend(); ++it) {
      writer.root()->add(Node::stream(std::string(1, *it), bytes(1)));
    }
    const ByteBuffer file = writer.data();
    EXPECT_EQ(Record(file, 0).child(), c.root);
    EXPECT_EQ(Record(file, 0).colour(), B);
    for (std::size_t i = 0; i < c.shapes.size(); ++i) {
      SCOPED_TRACE(i + 1);
      // Entry 0 is the root, so shapes[i] describes entry i + 1.
      const Record record(file, i + 1);
      EXPECT_EQ(record.left(), c.shapes[i].left);
      EXPECT_EQ(record.right(), c.shapes[i].right);
      EXPECT_EQ(record.colour(), c.shapes[i].colour);
    }
  }
}

TEST(CompoundFileWriter, NestedTreeNumbering) {
  // Pre-order, children in insertion order; a stream's children are written but linked nowhere.
  CompoundFileWriter writer;
  auto storage = writer.root()->add(Node::storage("Storage"));
  // 5000 bytes is past the mini stream limit, so this tree mixes a regular stream with two small
  // ones.
  storage->add(Node::stream("Inner", bytes(5000)));
  auto odd = writer.root()->add(Node::stream("Odd", bytes(3)));
  odd->add(Node::stream("Orphan", bytes(2)));
  writer.root()->add(Node::storage("Empty"));
  const ByteBuffer file = writer.data();
  const CompoundFile reader(file);
  const std::vector<std::string> names = {"Root Entry", "Storage", "Inner",
                                          "Odd",        "Orphan",  "Empty"};
  const std::vector<std::uint8_t> kinds = {5, 1, 2, 2, 2, 1};
  // Six entries are padded to eight, because the directory grows by whole sectors of four records.
  ASSERT_EQ(reader.entries().size(), 8u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(reader.entries()[i].name, names[i]);
    EXPECT_EQ(reader.entries()[i].kind, kinds[i]);
  }
  // The reader lists children by entry index here, not in sibling order, which would be Odd,
  // Empty, Storage, or 3, 5, 1.
  EXPECT_EQ(reader.children(0), (std::vector<std::int64_t>{1, 3, 5}));
  EXPECT_EQ(reader.children(1), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(reader.children(3), std::vector<std::int64_t>{});
  EXPECT_EQ(reader.stream(2).copy(), bytes(5000));
  // The orphan belongs to no child list but is still a full record with content, readable by its
  // index.
  EXPECT_EQ(reader.stream(4).copy(), bytes(2));
  EXPECT_EQ(Record(file, 1).start(), 0u);  // a storage's first sector and size are 0
  EXPECT_EQ(Record(file, 5).size(), 0u);
}

TEST(CompoundFileWriter, NamesAndClassIds) {
  struct Case {
    std::string name;
    std::u16string written;
    // Bytes including the terminator: an empty name gives 2, and the cap of 31 units gives 31 * 2
    // + 2 = 64. The limit counts UTF-16 units, not UTF-8 bytes, so Äpfel is 5 units and 12 bytes.
    std::uint16_t length;
  };
  const Case cases[] = {
      {"", u"", 2},
      {std::string(40, 'n'), std::u16string(31, u'n'), 64},
      {std::string(31, 'n'), std::u16string(31, u'n'), 64},
      {"\xC3\x84pfel", u"\u00C4pfel", 12},
      // 30 units then a surrogate pair: the cut falls inside the pair.
      {std::string(30, 'x') + "\xF0\x9F\x98\x80", std::u16string(30, u'x') + u"\xD83D", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompoundFileWriter writer;
    writer.root()->add(Node::storage(c.name));
    const ByteBuffer file = writer.data();
    const Record record(file, 1);
    EXPECT_EQ(record.nameLength(), c.length);
    EXPECT_EQ(record.name(), c.written);
  }
  CompoundFileWriter writer;
  // Class ids of the wrong size are fitted to the 16-byte field at offset 80: the 17th and 18th
  // bytes here are dropped, and the two-byte id below is filled up with zeros.
  writer.root()->clsid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  writer.root()->add(Node::storage("S"))->clsid = {0xAA, 0xBB};
  const ByteBuffer file = writer.data();
  for (std::size_t k = 0; k < 16; ++k) {
    EXPECT_EQ(file[Record(file, 0).at + 80 + k], k + 1);
    EXPECT_EQ(file[Record(file, 1).at + 80 + k], k == 0 ? 0xAA : k == 1 ? 0xBB : 0);
  }
}

TEST(CompoundFileWriter, RepeatedCallsGiveIdenticalBytes) {
  CompoundFileWriter writer;
  auto storage = writer.root()->add(Node::storage("S"));
  for (int i = 0; i < 20; ++i) {
    // Lengths run from 0 to 9500 in steps of 500, so s0 is empty, s1 to s8 use mini sectors and s9
    // onwards use regular ones.
    storage->add(Node::stream("s" + std::to_string(i), bytes(static_cast<std::size_t>(i) * 500)));
  }
  const ByteBuffer first = writer.data();
  EXPECT_EQ(writer.data(), first);
  const CompoundFileWriter copy = writer;  // shares the root
  copy.root()->add(Node::stream("late", bytes(1)));
  // The node added through the copy must show up here, which also proves that data() rebuilds the
  // file from the tree on each call.
  const ByteBuffer changed = writer.data();
  EXPECT_NE(changed, first);
  EXPECT_TRUE(CompoundFile(changed).find("late", 0));
}

TEST(CompoundFileWriter, RefusesATreeThatContainsItself) {
  CompoundFileWriter writer;
  auto storage = writer.root()->add(Node::storage("S"));
  auto inner = storage->add(Node::storage("T"));
  // S now contains T, which contains S, so a plain walk over the children would never end.
  inner->add(storage);
  try {
    (void)writer.data();
    // Non-fatal on purpose: a fatal failure would return from the test before the cycle is broken
    // below.
    ADD_FAILURE() << "wrote a cyclic tree";
  } catch (const CompoundFile::Problem& problem) {
    EXPECT_STREQ(problem.what(), "a tree beyond the limits of a compound file");
  }
  inner->children.clear();  // the cycle's shared pointers would otherwise leak
  // The refusal leaves the writer usable. Root, S and T make three entries, padded to the four of
  // one directory sector.
  EXPECT_EQ(CompoundFile(writer.data()).entries().size(), 4u);
}
