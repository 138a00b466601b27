// SPDX-License-Identifier: LGPL-2.1-or-later
#include <sys/mman.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>

#include "CorvalinBase/CompoundFile.h"
#include "CorvalinBase/internal/ByteReader.h"
#include "CorvalinBase/internal/CfbLayout.h"

namespace CorvalinBase {

namespace internal {

// Turns a tree of nodes into the bytes of one compound file. data() first numbers the nodes in
// pre-order, then gives each content its sectors, then sizes the FAT and DIFAT from the resulting
// sector count, and only then writes anything. The entry index and first sector of a node are kept
// in the node itself, so the later steps depend on the earlier ones having filled them in. Sibling
// trees are built in tables indexed by entry index and copied into the directory records. The
// append order of the output must match the order in which sectors were numbered, because chains
// are written from the numbers alone.
CfbFATLayout cfbFATLayout(std::uint64_t n) noexcept {
  // One FAT sector holds 128 entries and one of them describes the FAT sector itself, so up to 127
  // other sectors fit.
  if (n < 128) return {1, 0};
  // The header lists 109 FAT sectors and each DIFAT sector 127 more, so this is (f - 109) / 127
  // rounded up: 110 to 236 FAT sectors need one DIFAT sector, 237 need two.
  auto difat = [](std::uint64_t f) -> std::uint64_t { return f <= 109 ? 0 : (f + 17) / 127; };
  // 127 x F - D(F) grows with F, so counting up from a value no larger than the answer finds the
  // smallest F in a few steps.
  std::uint64_t f = std::max<std::uint64_t>(2, n / 128);
  while (128 * f < n + f + difat(f)) ++f;
  // For n = 13844 the count starts at 108. 109 sectors give 13952 entries where 13953 are needed,
  // so the result is 110 FAT sectors and 1 DIFAT sector.
  return {f, difat(f)};
}

// Returns the upper-cased form of a name, used only for ordering siblings; the directory record
// keeps the name's own case. If ICU reports a failure, the whole name comes back unmapped rather
// than half mapped.
std::u16string cfbSiblingKey(std::u16string_view name) {
  std::u16string key(name);
  if (std::all_of(name.begin(), name.end(), [](char16_t c) { return c < 0x80; })) {
    for (char16_t& c : key) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    }
    return key;
  }
  // The root locale: the default full mapping, one character possibly becoming several (ß → SS).
  // ICU takes 32-bit lengths, so a longer name is mapped in pieces cut between code points (the
  // root mapping looks at no context across them).
  constexpr std::size_t piece = std::size_t{1} << 30;
  key.clear();
  for (std::size_t from = 0; from < name.size();) {
    std::size_t length = std::min(piece, name.size() - from);
    if (from + length < name.size() && length > 1 &&
        (name[from + length - 1] & 0xFC00) == 0xD800) {
      --length;  // keep a surrogate pair together
    }
    const auto* source = reinterpret_cast<const UChar*>(name.data() + from);
    const auto count = static_cast<std::int32_t>(length);
    UErrorCode status = U_ZERO_ERROR;
    // The first call has no room to write and only measures, so a buffer overflow status is the
    // expected outcome here and not a failure.
    const std::int32_t needed = u_strToUpper(nullptr, 0, source, count, "", &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::u16string(name);
    const std::size_t at = key.size();
    key.resize(at + static_cast<std::size_t>(needed));
    // ICU functions return at once when handed a failing status, so it must be cleared before the
    // call that does the mapping.
    status = U_ZERO_ERROR;
    u_strToUpper(reinterpret_cast<UChar*>(key.data() + at), needed, source, count, "", &status);
    if (U_FAILURE(status)) return std::u16string(name);
    from += length;
  }
  return key;
}

// The writer's bookkeeping in each node, for the layout helpers below.
struct CfbNodeAccess {
  static std::int64_t& id(CompoundFileWriter::Node& node) { return node.id_; }
  static std::uint32_t& start(CompoundFileWriter::Node& node) { return node.start_; }
  static bool& onPath(CompoundFileWriter::Node& node) { return node.onPath_; }
};

}  // namespace internal

namespace {

using Access = internal::CfbNodeAccess;

using internal::storeLE16;
using internal::storeLE32;
using internal::storeLE64;
using Node = CompoundFileWriter::Node;

constexpr std::uint64_t sectorSize = 512;
constexpr std::uint64_t entriesPerSector = sectorSize / 4;
constexpr std::uint64_t miniSectorSize = 64;
constexpr std::uint64_t miniCutoff = 4096;
constexpr std::size_t entrySize = 128;
// Also the value of a 0xFF-filled table slot, which is why the FAT and mini FAT are filled with
// 0xFF before their chains are stored.
constexpr std::uint32_t freeSector = 0xFFFFFFFF;
constexpr std::uint32_t endOfChain = 0xFFFFFFFE;
constexpr std::uint32_t fatMark = 0xFFFFFFFD;
constexpr std::uint32_t difatMark = 0xFFFFFFFC;
constexpr std::uint32_t noEntry = 0xFFFFFFFF;
// Every sector number, mini sector number and entry index must stay below the special values.
constexpr std::uint64_t numberLimit = 0xFFFFFFFA;
constexpr std::uint64_t sizeLimit = 0xFFFFFFFF;

// A large output is fresh memory that the kernel faults in page by page, which costs more than
// copying the content into it; huge pages take a 512th of the faults. Only a hint: where it is
// not honoured nothing changes.
void adviseHugePages(const std::uint8_t* data, std::size_t length) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  // Rounds the start up and the end down to 2 MiB, so the advice covers only whole huge pages
  // inside the buffer. A buffer from 3 MiB to 8 MiB is advised from 4 MiB to 8 MiB; one that
  // contains no whole huge page is left alone.
  const std::uintptr_t begin = (first + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (first + length) & ~(huge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Converts UTF-8 to UTF-16, with U+FFFD in place of ill-formed bytes. A conversion that fails
// outright gives a single U+FFFD for the whole name.
std::u16string utf16(const std::string& text) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::u16string(text.begin(), text.end());
  }
  // ICU takes 32-bit lengths, so a longer name is converted in pieces cut before a lead byte.
  constexpr std::size_t piece = std::size_t{1} << 30;
  std::u16string out;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t length = std::min(piece, text.size() - from);
    // A UTF-8 character has at most three continuation bytes, so three steps back reach its lead
    // byte. The bound also keeps a long run of stray continuation bytes from shrinking the piece
    // to almost nothing.
    for (int back = 0; back < 3 && from + length < text.size() && length > 1 &&
                       (static_cast<unsigned char>(text[from + length]) & 0xC0) == 0x80;
         ++back) {
      --length;
    }
    const auto count = static_cast<std::int32_t>(length);
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t needed = 0;
    // Measures only; the overflow status it leaves is expected and is reset before the real
    // conversion.
    u_strFromUTF8WithSub(nullptr, 0, &needed, text.data() + from, count, 0xFFFD, nullptr, &status);
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(needed));
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data() + at), needed, &needed,
                         text.data() + from, count, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return u"\uFFFD";
    from += length;
  }
  return out;
}

// The entry indices in directory order: pre-order from the root, children in insertion order.
std::vector<Node*> number(Node* root) {
  std::vector<Node*> order;
  struct Frame {
    Node* node;
    std::size_t next;
  };
  std::vector<Frame> path;
  // Clears the marks of all nodes still on the path before throwing; otherwise the next data()
  // call on the same tree would take them for a cycle.
  auto fail = [&] {
    for (const Frame& frame : path) Access::onPath(*frame.node) = false;
    throw CompoundFile::Problem::beyondFormatLimits();
  };
  auto enter = [&](Node* node) {
    // A node already on the current path contains itself. The size check keeps each index below
    // the special values, and both tests come before the node is marked or pushed.
    if (Access::onPath(*node) || order.size() >= numberLimit) fail();
    Access::onPath(*node) = true;
    Access::id(*node) = static_cast<std::int64_t>(order.size());
    order.push_back(node);
    path.push_back({node, 0});
  };
  enter(root);
  while (!path.empty()) {
    Frame& frame = path.back();
    if (frame.next < frame.node->children.size()) {
      // The position advances before enter() runs, because enter() pushes onto path and may move
      // its frames, leaving this reference dangling.
      Node* child = frame.node->children[frame.next++].get();
      if (child) enter(child);
    } else {
      Access::onPath(*frame.node) = false;
      path.pop_back();
    }
  }
  return order;
}

// Each table is indexed by entry index, not by position among the siblings, so one set serves all
// storages.
struct SiblingTables {
  std::vector<std::uint32_t> left, right, child;
  std::vector<bool> red;
};

// Builds the balanced tree over sorted[lo, hi] and returns its root's entry index.
std::uint32_t build(const std::vector<Node*>& sorted, std::int64_t lo, std::int64_t hi, int level,
                    std::vector<int>& levels, SiblingTables& tables) {
  if (lo > hi) return noEntry;
  // Taking the middle element keeps the two halves within one element of each other, so all levels
  // but the deepest are full and the recursion depth grows only with the logarithm of the count.
  // Four siblings give position 1 as the root, 0 and 2 below it, and 3 below 2.
  const std::int64_t mid = (lo + hi) / 2;
  const auto id = static_cast<std::size_t>(Access::id(*sorted[static_cast<std::size_t>(mid)]));
  // levels is indexed by sorted position, unlike the tables, which use the entry index.
  levels[static_cast<std::size_t>(mid)] = level;
  tables.left[id] = build(sorted, lo, mid - 1, level + 1, levels, tables);
  tables.right[id] = build(sorted, mid + 1, hi, level + 1, levels, tables);
  return static_cast<std::uint32_t>(id);
}

// Orders the children of one storage by key, links them into a balanced tree and hangs its root on
// the storage's child link. Without any non-null child, that link stays at noEntry.
void linkSiblings(Node* storage, SiblingTables& tables) {
  struct Keyed {
    std::u16string key;
    Node* node;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(storage->children.size());
  for (const auto& child : storage->children) {
    if (child) keyed.push_back({internal::cfbSiblingKey(utf16(child->name())), child.get()});
  }
  if (keyed.empty()) return;
  // Stable, so children with equal keys keep their insertion order and the same tree gives the
  // same bytes.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return internal::cfbSiblingLess(a.key, b.key);
  });
  std::vector<Node*> sorted;
  sorted.reserve(keyed.size());
  for (const Keyed& k : keyed) sorted.push_back(k.node);

  std::vector<int> levels(sorted.size());
  const std::uint32_t top =
      build(sorted, 0, static_cast<std::int64_t>(sorted.size()) - 1, 0, levels, tables);
  const int deepest = *std::max_element(levels.begin(), levels.end());
  // A perfect tree is all black; otherwise the partly filled bottom level is red, which keeps
  // every path from the root to a leaf at the same number of black nodes.
  const bool perfect = sorted.size() == (std::size_t{1} << (deepest + 1)) - 1;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    tables.red[static_cast<std::size_t>(Access::id(*sorted[i]))] =
        !perfect && levels[i] == deepest && deepest > 0;
  }
  tables.child[static_cast<std::size_t>(Access::id(*storage))] = top;
}

}  // namespace

std::shared_ptr<Node> Node::storage(std::string name) {
  // Key is private to Node, so outside code cannot name it to call the constructor, while
  // make_shared still can because the constructor is public.
  return std::make_shared<Node>(Key{}, std::move(name), std::nullopt);
}

std::shared_ptr<Node> Node::stream(std::string name, ByteBuffer data) {
  return std::make_shared<Node>(Key{}, std::move(name), std::move(data));
}

std::shared_ptr<Node> Node::add(std::shared_ptr<Node> child) {
  // Stores a copy of the pointer, so the caller gets the same node back and can go on adding to
  // it.
  children.push_back(child);
  return child;
}

CompoundFileWriter::CompoundFileWriter() : root_(Node::storage("Root Entry")) {}

ByteBuffer CompoundFileWriter::data() const {
  // Must run first: it rejects cycles and assigns the ids that the sibling tables and the
  // directory rely on.
  const std::vector<Node*> order = number(root_.get());

  // Sector layout first, so the output is allocated once and every content copied once.
  struct Run {
    std::uint64_t first, count;
  };
  std::vector<Run> runs;
  std::uint64_t n = 0;
  // Reserves the next consecutive sectors for length bytes and returns the first, or endOfChain
  // without using any sector when length is 0. The order of the calls is the order of the areas in
  // the file.
  auto addBig = [&](std::uint64_t length) -> std::uint32_t {
    if (length == 0) return endOfChain;
    const std::uint64_t count = (length + sectorSize - 1) / sectorSize;
    // Written as a subtraction so that the sum cannot overflow; n never exceeds numberLimit.
    if (count > numberLimit - n) throw CompoundFile::Problem::beyondFormatLimits();
    runs.push_back({n, count});
    n += count;
    return static_cast<std::uint32_t>(runs.back().first);
  };
  struct Copy {
    const ByteBuffer* content;
    std::uint64_t at;  // regular sector or mini sector
  };
  std::vector<Copy> big, small;
  std::uint64_t miniSectors = 0;
  for (Node* node : order) {
    if (!node->data) continue;
    const std::uint64_t length = node->data->size();
    if (length > sizeLimit) throw CompoundFile::Problem::beyondFormatLimits();
    if (length == 0) {
      Access::start(*node) = endOfChain;
    } else if (length >= miniCutoff) {
      Access::start(*node) = addBig(length);
      big.push_back({&*node->data, Access::start(*node)});
    } else {
      const std::uint64_t count = (length + miniSectorSize - 1) / miniSectorSize;
      if (count > numberLimit - miniSectors) throw CompoundFile::Problem::beyondFormatLimits();
      Access::start(*node) = static_cast<std::uint32_t>(miniSectors);
      small.push_back({&*node->data, miniSectors});
      miniSectors += count;
    }
  }
  const std::uint64_t miniLength = miniSectors * miniSectorSize;
  // The mini stream's length is the size of the root entry, so it has to fit the same 32-bit limit
  // as a stream.
  if (miniLength > sizeLimit) throw CompoundFile::Problem::beyondFormatLimits();
  Node* const root = order[0];
  // The mini stream can be placed only after the loop, once all small streams are counted. The
  // root entry carries its first sector.
  Access::start(*root) = addBig(miniLength);
  // Four bytes per mini sector, rounded up to whole sectors: 129 mini sectors need 516 bytes and
  // so take 1024.
  const std::uint64_t miniFATLength = (miniSectors * 4 + sectorSize - 1) / sectorSize * sectorSize;
  const std::uint32_t miniFATStart = addBig(miniFATLength);
  // A sector holds four 128-byte records, so five entries are padded to eight.
  const std::uint64_t records = (order.size() + 3) / 4 * 4;
  const std::uint32_t directoryStart = addBig(records * entrySize);

  // From here n is final. The FAT must also describe its own sectors and those of the DIFAT, which
  // follow the n sectors counted so far.
  const internal::CfbFATLayout layout = internal::cfbFATLayout(n);
  const std::uint64_t F = layout.fatSectors;
  const std::uint64_t D = layout.difatSectors;
  if (F + D > numberLimit - n) throw CompoundFile::Problem::beyondFormatLimits();

  SiblingTables tables;
  tables.left.assign(order.size(), noEntry);
  tables.right.assign(order.size(), noEntry);
  tables.child.assign(order.size(), noEntry);
  tables.red.assign(order.size(), false);
  for (Node* node : order) {
    if (!node->data) linkSiblings(node, tables);
  }

  // Appended in sector order into one reservation, so each content byte is written once.
  ByteBuffer out;
  out.reserve(sectorSize * (1 + n + F + D));
  // Comes before the first write, since the hint is meant for pages that have not been faulted in
  // yet.
  adviseHugePages(out.data(), out.capacity());
  out.resize(sectorSize);  // the header, filled in last
  // The header fills the first 512 bytes, so sector 0 starts at byte 512. Pointers obtained here
  // stay valid across later appends because the whole file fits the reservation.
  auto sector = [&](std::uint64_t number) { return out.data() + sectorSize * (1 + number); };
  auto padTo = [&](std::uint64_t unit) { out.resize((out.size() + unit - 1) / unit * unit); };

  // Contents are appended in the order in which their sectors were assigned, and padding each to a
  // full sector makes the next one start at its assigned number.
  for (const Copy& copy : big) {
    out.insert(out.end(), copy.content->begin(), copy.content->end());
    padTo(sectorSize);
  }
  for (const Copy& copy : small) {
    out.insert(out.end(), copy.content->begin(), copy.content->end());
    padTo(miniSectorSize);
  }
  padTo(sectorSize);
  if (miniFATLength > 0) {
    out.resize(out.size() + miniFATLength, 0xFF);
    std::uint8_t* const table = sector(miniFATStart);
    for (const Copy& copy : small) {
      const std::uint64_t count = (copy.content->size() + miniSectorSize - 1) / miniSectorSize;
      for (std::uint64_t i = 0; i < count; ++i) {
        // A 100-byte stream at mini sector 5 takes two: entry 5 holds 6 and entry 6 holds
        // endOfChain.
        const std::uint64_t next = i + 1 < count ? copy.at + i + 1 : endOfChain;
        storeLE32(table + 4 * (copy.at + i), static_cast<std::uint32_t>(next));
      }
    }
  }

  out.resize(out.size() + records * entrySize);
  std::uint8_t* const directory = sector(directoryStart);
  for (std::size_t index = 0; index < records; ++index) {
    std::uint8_t* const record = directory + index * entrySize;
    if (index >= order.size()) {
      // Unused records still need their three sibling and child links set to noEntry, as 0 would
      // point at the root.
      std::memset(record + 68, 0xFF, 12);
      continue;
    }
    Node* const node = order[index];
    const std::u16string name = utf16(node->name());
    // The name field is 64 bytes, room for 31 units and a terminator.
    const std::size_t units = std::min<std::size_t>(name.size(), 31);
    for (std::size_t i = 0; i < units; ++i) storeLE16(record + 2 * i, name[i]);
    // The stored length is in bytes and counts the terminator, so a name of three units gives 8.
    storeLE16(record + 64, static_cast<std::uint16_t>(2 * units + 2));
    record[66] = index == 0   ? CompoundFile::kindRoot
                 : node->data ? CompoundFile::kindStream
                              : CompoundFile::kindStorage;
    record[67] = tables.red[index] ? 0 : 1;
    storeLE32(record + 68, tables.left[index]);
    storeLE32(record + 72, tables.right[index]);
    storeLE32(record + 76, tables.child[index]);
    std::memcpy(record + 80, node->clsid.data(), std::min<std::size_t>(node->clsid.size(), 16));
    // The root's start and size describe the mini stream; for other storages neither field is
    // stored.
    if (index == 0) {
      storeLE32(record + 116, Access::start(*node));
      storeLE64(record + 120, miniLength);
    } else if (node->data) {
      storeLE32(record + 116, Access::start(*node));
      storeLE64(record + 120, node->data->size());
    }
  }

  out.resize(out.size() + sectorSize * F, 0xFF);
  std::uint8_t* const fat = sector(n);
  // The runs cover the sectors 0 to n - 1 without gaps, one chain per run. The FAT and DIFAT
  // sectors after them belong to no chain and get their own marks below.
  for (const Run& run : runs) {
    for (std::uint64_t i = 0; i < run.count; ++i) {
      const std::uint64_t next = i + 1 < run.count ? run.first + i + 1 : endOfChain;
      storeLE32(fat + 4 * (run.first + i), static_cast<std::uint32_t>(next));
    }
  }
  for (std::uint64_t i = 0; i < F; ++i) storeLE32(fat + 4 * (n + i), fatMark);
  for (std::uint64_t i = 0; i < D; ++i) storeLE32(fat + 4 * (n + F + i), difatMark);

  out.resize(out.size() + sectorSize * D);
  std::uint8_t* const header = out.data();
  std::copy(CompoundFile::magic.begin(), CompoundFile::magic.end(), header);
  storeLE16(header + 24, 0x003E);
  storeLE16(header + 26, 3);
  storeLE16(header + 28, 0xFFFE);
  // Sector sizes are stored as powers of two: 9 for 512 bytes and 6 for 64-byte mini sectors, so
  // these must change together with the constants.
  storeLE16(header + 30, 9);
  storeLE16(header + 32, 6);
  storeLE32(header + 44, static_cast<std::uint32_t>(F));
  storeLE32(header + 48, directoryStart);
  storeLE32(header + 56, static_cast<std::uint32_t>(miniCutoff));
  storeLE32(header + 60, miniFATLength < sectorSize ? endOfChain : miniFATStart);
  storeLE32(header + 64, static_cast<std::uint32_t>(miniFATLength / sectorSize));
  storeLE32(header + 68, D > 0 ? static_cast<std::uint32_t>(n + F) : endOfChain);
  storeLE32(header + 72, static_cast<std::uint32_t>(D));
  for (std::uint64_t k = 0; k < 109; ++k) {
    storeLE32(header + 76 + 4 * k, k < F ? static_cast<std::uint32_t>(n + k) : freeSector);
  }
  for (std::uint64_t d = 0; d < D; ++d) {
    std::uint8_t* const p = sector(n + F + d);
    // The last of the 128 slots links to the next DIFAT sector, which leaves 127 for FAT sector
    // numbers.
    for (std::uint64_t i = 0; i + 1 < entriesPerSector; ++i) {
      // Continues after the 109 numbers in the header: slot 0 of the first DIFAT sector is FAT
      // sector 109, slot 0 of the second is 236.
      const std::uint64_t k = 109 + (entriesPerSector - 1) * d + i;
      storeLE32(p + 4 * i, k < F ? static_cast<std::uint32_t>(n + k) : freeSector);
    }
    storeLE32(p + sectorSize - 4,
              d + 1 < D ? static_cast<std::uint32_t>(n + F + d + 1) : endOfChain);
  }
  return out;
}

}  // namespace CorvalinBase
