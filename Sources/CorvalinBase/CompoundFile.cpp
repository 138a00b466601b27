#include "CorvalinBase/CompoundFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "CorvalinBase/internal/ByteReader.h"

namespace CorvalinBase {

namespace {

using internal::loadLE16;
using internal::loadLE32;

// Values from here up are not sector numbers: they end chains, are skipped in DIFAT lists and
// make directory links none.
constexpr std::uint32_t firstSpecial = 0xFFFFFFFA;
constexpr std::size_t headerSize = 512;
constexpr std::size_t entrySize = 128;
constexpr std::size_t headerDIFATEntries = 109;
constexpr std::uint64_t maxDIFATSectors = 100000;

std::int64_t link(std::uint32_t value) noexcept {
  return value >= firstSpecial ? -1 : static_cast<std::int64_t>(value);
}

// The name field: min(length, 64) - 2 bytes of UTF-16LE, every ill-formed sequence as U+FFFD.
std::string decodeName(const std::uint8_t* record) {
  const std::uint16_t length = loadLE16(record + 64);
  const std::size_t bytes = length > 1 ? std::min<std::size_t>(length, 64) - 2 : 0;
  const std::size_t count = (bytes + 1) / 2;
  UChar units[32];
  bool ascii = true;
  for (std::size_t i = 0; i < count; ++i) {
    units[i] = loadLE16(record + 2 * i);
    ascii = ascii && units[i] < 0x80;
  }
  std::string name;
  if (ascii) {
    name.resize(count);
    for (std::size_t i = 0; i < count; ++i) name[i] = static_cast<char>(units[i]);
    return name;
  }
  char utf8[32 * 3];
  std::int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(utf8, sizeof utf8, &written, units, static_cast<std::int32_t>(count), 0xFFFD,
                     nullptr, &status);
  // 31 units never need more than 93 bytes, replacements included.
  if (U_FAILURE(status)) return "\xEF\xBF\xBD";
  return std::string(utf8, static_cast<std::size_t>(written));
}

bool isASCII(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (isASCII(a) && isASCII(b)) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }
  const auto ua =
      icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())));
  const auto ub =
      icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())));
  return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

}  // namespace

const char* CompoundFile::Problem::describe(Kind kind) noexcept {
  switch (kind) {
    case Kind::notACompoundFile:
      return "not a compound file";
    case Kind::unusualSectorSizes:
      return "unusual sector sizes";
    case Kind::fileCutOff:
      return "the file is cut off";
    case Kind::damagedChain:
      return "a damaged chain of sectors";
    case Kind::noRootEntry:
      return "no root entry";
    case Kind::noSuchStream:
      return "no such stream";
    case Kind::streamLargerThanFile:
      return "a stream larger than the file";
    case Kind::damagedStream:
      return "a damaged stream";
    case Kind::streamCutOff:
      return "a stream is cut off";
    case Kind::beyondFormatLimits:
      return "a tree beyond the limits of a compound file";
  }
  return "";
}

CompoundFile::CompoundFile(ByteBuffer data) : CompoundFile(ByteView::owning(std::move(data))) {}

CompoundFile::CompoundFile(const std::filesystem::path& url) : CompoundFile(readWholeFile(url)) {}

CompoundFile::CompoundFile(ByteView data) : data_(std::move(data)) {
  const std::uint8_t* const file = data_.data();
  const std::uint64_t length = data_.size();
  if (length < headerSize || !std::equal(magic.begin(), magic.end(), file)) {
    throw Problem::notACompoundFile();
  }
  const std::uint16_t sectorShift = loadLE16(file + 30);
  const std::uint16_t miniShift = loadLE16(file + 32);
  if ((sectorShift != 12 && sectorShift != 9) || miniShift != 6) {
    throw Problem::unusualSectorSizes();
  }
  const std::uint64_t S = std::uint64_t{1} << sectorShift;
  sectorSize_ = static_cast<std::uint32_t>(S);
  miniSectorSize_ = 64;
  miniCutoff_ = loadLE32(file + 56);
  const std::uint64_t perSector = S / 4;
  // Sector n lies wholly inside the file exactly when n is below this count.
  const std::uint64_t sectorsInFile = length / S > 0 ? length / S - 1 : 0;
  auto at = [&](std::uint64_t n) { return file + (n + 1) * S; };

  // The FAT sectors, from the header's DIFAT and then the DIFAT chain, taken as they are listed
  // so a chain that names one sector a hundred million times costs time but no memory.
  fat_.reserve(std::min<std::uint64_t>(sectorsInFile + perSector, length / 4));
  auto appendFATSector = [&](std::uint32_t n) {
    if (n >= sectorsInFile) throw Problem::fileCutOff();
    fatCount_ += perSector;
    // Entries at or past sectorsInFile are never looked up: every lookup first needs the sector
    // to lie inside the file.
    if (fat_.size() < sectorsInFile) {
      const std::uint8_t* p = at(n);
      for (std::uint64_t i = 0; i < perSector; ++i) fat_.push_back(loadLE32(p + 4 * i));
    }
  };
  for (std::size_t i = 0; i < headerDIFATEntries; ++i) {
    const std::uint32_t n = loadLE32(file + 76 + 4 * i);
    if (n < firstSpecial) appendFATSector(n);
  }
  // A damaged DIFAT chain ends the list quietly; the FAT it leaves decides the rest.
  std::uint32_t difat = loadLE32(file + 68);
  // A looping chain repeats its cycle until the 100000-sector bound. Once a cycle can add
  // nothing to the kept FAT entries, its only effect is on the table's length, so the remaining
  // turns are counted instead of read: fatBefore[k] is fatCount_ before DIFAT sector k was read.
  std::vector<std::uint64_t> fatBefore;
  std::vector<std::uint32_t> lastRead;  // per sector: 1 + the step it was last read at, or 0
  for (std::uint64_t read = 0; difat < firstSpecial; ++read) {
    if (difat >= sectorsInFile || read >= maxDIFATSectors) break;
    if (lastRead.empty()) lastRead.resize(sectorsInFile);
    fatBefore.push_back(fatCount_);
    if (const std::uint64_t seen = lastRead[difat]; seen > 0) {
      const std::uint64_t from = seen - 1;
      const std::uint64_t period = read - from;
      const std::uint64_t gain = fatCount_ - fatBefore[from];
      if (gain == 0 || fat_.size() >= sectorsInFile) {
        const std::uint64_t left = maxDIFATSectors - read;
        fatCount_ += (left / period) * gain + (fatBefore[from + left % period] - fatBefore[from]);
        break;
      }
    }
    lastRead[difat] = static_cast<std::uint32_t>(read + 1);
    const std::uint8_t* p = at(difat);
    for (std::uint64_t i = 0; i + 1 < perSector; ++i) {
      const std::uint32_t n = loadLE32(p + 4 * i);
      if (n < firstSpecial) appendFATSector(n);
    }
    difat = loadLE32(p + S - 4);
  }

  // A chain of more than min(FAT entries, sectors in the file) steps has met some sector twice,
  // so it loops and could never end: failing there already is failing as the full bound would.
  const std::uint64_t chainBound = std::min(fatCount_, sectorsInFile);
  auto chain = [&](std::uint32_t start, std::optional<std::uint64_t> limit) {
    ByteBuffer content;
    if (start >= firstSpecial) return content;
    std::uint64_t n = start;
    for (std::uint64_t k = 0;; ++k) {
      if (n >= sectorsInFile || n >= fatCount_ || k > chainBound) throw Problem::damagedChain();
      // The whole chain is checked, but only what the limit keeps is copied.
      const std::uint64_t room =
          limit ? *limit - std::min<std::uint64_t>(*limit, content.size()) : S;
      const std::uint64_t keep = std::min(S, room);
      content.insert(content.end(), at(n), at(n) + keep);
      n = fat_[n];
      if (n >= firstSpecial) break;
    }
    return content;
  };

  const ByteBuffer directory = chain(loadLE32(file + 48), std::nullopt);
  const std::size_t count = directory.size() / entrySize;
  entries_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* record = directory.data() + i * entrySize;
    Entry entry;
    entry.name = decodeName(record);
    entry.kind = record[66];
    entry.start = loadLE32(record + 116);
    entry.size = loadLE32(record + 120);
    entry.child_ = link(loadLE32(record + 76));
    entry.left_ = link(loadLE32(record + 68));
    entry.right_ = link(loadLE32(record + 72));
    entries_.push_back(std::move(entry));
  }
  if (entries_.empty() || entries_[0].kind != kindRoot) throw Problem::noRootEntry();

  const Entry& root = entries_[0];
  if (root.size >= 1) {
    miniStream_ =
        chain(static_cast<std::uint32_t>(root.start), static_cast<std::uint64_t>(root.size));
  }
  const ByteBuffer miniFAT = chain(loadLE32(file + 60), std::nullopt);
  miniFAT_.resize(miniFAT.size() / 4);
  for (std::size_t i = 0; i < miniFAT_.size(); ++i) miniFAT_[i] = loadLE32(miniFAT.data() + 4 * i);
}

std::vector<std::int64_t> CompoundFile::children(std::int64_t of) const {
  std::vector<std::int64_t> found;
  const auto count = static_cast<std::int64_t>(entries_.size());
  if (of < 0 || of >= count) return found;
  std::vector<bool> visited(entries_.size());
  std::vector<std::int64_t> stack{entries_[static_cast<std::size_t>(of)].child_};
  while (!stack.empty()) {
    const std::int64_t index = stack.back();
    stack.pop_back();
    if (index < 0 || index >= count || visited[static_cast<std::size_t>(index)]) continue;
    visited[static_cast<std::size_t>(index)] = true;
    found.push_back(index);
    const Entry& entry = entries_[static_cast<std::size_t>(index)];
    stack.push_back(entry.left_);
    stack.push_back(entry.right_);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<std::int64_t> CompoundFile::find(std::string_view name, std::int64_t in) const {
  for (const std::int64_t index : children(in)) {
    if (equalIgnoringCase(entries_[static_cast<std::size_t>(index)].name, name)) return index;
  }
  return std::nullopt;
}

ByteBuffer CompoundFile::stream(std::int64_t index) const {
  if (index < 0 || index >= static_cast<std::int64_t>(entries_.size()) ||
      entries_[static_cast<std::size_t>(index)].kind != kindStream) {
    throw Problem::noSuchStream();
  }
  const Entry& entry = entries_[static_cast<std::size_t>(index)];
  const auto size = static_cast<std::uint64_t>(entry.size);
  if (size > data_.size() + miniStream_.size()) throw Problem::streamLargerThanFile();

  ByteBuffer content;
  content.reserve(size);
  const bool regular = size >= miniCutoff_;
  const std::uint64_t unit = regular ? sectorSize_ : miniSectorSize_;
  // Regular sector n is at (n + 1) x S: the header sector comes first.
  const std::uint64_t skipped = regular ? 1 : 0;
  const std::uint8_t* const source = regular ? data_.data() : miniStream_.data();
  const std::uint64_t sourceSize = regular ? data_.size() : miniStream_.size();
  const std::uint64_t unitsInSource = sourceSize / unit > skipped ? sourceSize / unit - skipped : 0;
  const std::uint64_t tableCount = regular ? fatCount_ : miniFAT_.size();
  const std::vector<std::uint32_t>& table = regular ? fat_ : miniFAT_;

  // Consecutive sectors are copied as one block: writers lay most streams out contiguously, and
  // one copy per 64- or 512-byte sector costs more than the copying itself.
  std::uint64_t collected = 0, runStart = 0, runLength = 0;
  auto flush = [&] {
    const std::uint8_t* p = source + (runStart + skipped) * unit;
    content.insert(content.end(), p, p + std::min(runLength * unit, size - content.size()));
    runLength = 0;
  };
  if (entry.start < firstSpecial) {
    std::uint64_t n = static_cast<std::uint64_t>(entry.start);
    for (std::uint64_t k = 0;; ++k) {
      if (collected >= size) break;
      if (n >= unitsInSource || n >= tableCount || k > tableCount) throw Problem::damagedStream();
      if (runLength > 0 && n != runStart + runLength) flush();
      if (runLength == 0) runStart = n;
      ++runLength;
      collected += unit;
      n = table[n];
      if (n >= firstSpecial) break;
    }
  }
  if (runLength > 0) flush();
  if (content.size() < size) throw Problem::streamCutOff();
  return content;
}

std::optional<ByteBuffer> CompoundFile::stream(std::string_view named, std::int64_t in) const {
  const auto index = find(named, in);
  if (!index) return std::nullopt;
  try {
    return stream(*index);
  } catch (const Problem&) {
    return std::nullopt;
  }
}

}  // namespace CorvalinBase
