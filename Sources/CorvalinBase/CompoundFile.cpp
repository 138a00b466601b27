// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CorvalinBase/CompoundFile.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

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
  // ICU takes 32-bit lengths. Entry names are at most 93 bytes, and folding case changes a text's
  // length by a small factor at most, so a longer text never equals one of them.
  constexpr std::size_t longest = INT32_MAX;
  if (a.size() > longest || b.size() > longest) return false;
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

CompoundFile::CompoundFile(ByteView data) : CompoundFile(FileSource::memory(std::move(data))) {}

CompoundFile::CompoundFile(const std::filesystem::path& url) : CompoundFile(FileSource::open(url)) {}

CompoundFile::CompoundFile(std::shared_ptr<const FileSource> source) : source_(std::move(source)) {
  const FileSource& file = *source_;
  const std::uint64_t length = file.size();
  // Every read below lies inside the size seen at opening; a shorter read means the file was
  // truncated since.
  auto readExactly = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    if (file.readAt(offset, out) != out.size()) throw Problem::fileCutOff();
  };
  std::uint8_t header[headerSize];
  if (length < headerSize) throw Problem::notACompoundFile();
  readExactly(0, header);
  if (!std::equal(magic.begin(), magic.end(), header)) throw Problem::notACompoundFile();
  const std::uint16_t sectorShift = loadLE16(header + 30);
  const std::uint16_t miniShift = loadLE16(header + 32);
  if ((sectorShift != 12 && sectorShift != 9) || miniShift != 6) {
    throw Problem::unusualSectorSizes();
  }
  const std::uint64_t S = std::uint64_t{1} << sectorShift;
  sectorSize_ = static_cast<std::uint32_t>(S);
  miniSectorSize_ = 64;
  miniCutoff_ = loadLE32(header + 56);
  const std::uint64_t perSector = S / 4;
  // Sector n lies wholly inside the file exactly when n is below this count.
  const std::uint64_t sectorsInFile = length / S > 0 ? length / S - 1 : 0;
  sectorsInFile_ = sectorsInFile;
  auto offsetOf = [&](std::uint64_t n) { return (n + 1) * S; };

  // The FAT sectors, from the header's DIFAT and then the DIFAT chain. Only as many are kept as
  // can hold entries for sectors inside the file, so a chain that names one sector a hundred
  // million times costs time but no memory; every listed sector is still checked.
  std::vector<std::uint32_t> fatSectors;
  auto listFATSector = [&](std::uint32_t n) {
    if (n >= sectorsInFile) throw Problem::fileCutOff();
    fatCount_ += perSector;
    if (fatSectors.size() * perSector < sectorsInFile) fatSectors.push_back(n);
  };
  for (std::size_t i = 0; i < headerDIFATEntries; ++i) {
    const std::uint32_t n = loadLE32(header + 76 + 4 * i);
    if (n < firstSpecial) listFATSector(n);
  }
  // A damaged DIFAT chain ends the list quietly; the FAT it leaves decides the rest.
  std::uint32_t difat = loadLE32(header + 68);
  // A looping chain repeats its cycle until the 100000-sector bound. Once a cycle can add
  // nothing to the kept FAT sectors, its only effect is on the table's length, so the remaining
  // turns are counted instead of read: fatBefore[k] is fatCount_ before DIFAT sector k was read.
  std::vector<std::uint64_t> fatBefore;
  std::vector<std::uint32_t> lastRead;  // per sector: 1 + the step it was last read at, or 0
  ByteBuffer scratch;
  for (std::uint64_t read = 0; difat < firstSpecial; ++read) {
    if (difat >= sectorsInFile || read >= maxDIFATSectors) break;
    if (lastRead.empty()) lastRead.resize(sectorsInFile);
    fatBefore.push_back(fatCount_);
    if (const std::uint64_t seen = lastRead[difat]; seen > 0) {
      const std::uint64_t from = seen - 1;
      const std::uint64_t period = read - from;
      const std::uint64_t gain = fatCount_ - fatBefore[from];
      if (gain == 0 || fatSectors.size() * perSector >= sectorsInFile) {
        const std::uint64_t left = maxDIFATSectors - read;
        fatCount_ += (left / period) * gain + (fatBefore[from + left % period] - fatBefore[from]);
        break;
      }
    }
    lastRead[difat] = static_cast<std::uint32_t>(read + 1);
    scratch.resize(S);
    readExactly(offsetOf(difat), scratch);
    const std::uint8_t* p = scratch.data();
    for (std::uint64_t i = 0; i + 1 < perSector; ++i) {
      const std::uint32_t n = loadLE32(p + 4 * i);
      if (n < firstSpecial) listFATSector(n);
    }
    difat = loadLE32(p + S - 4);
  }
  lastRead = {};
  fatBefore = {};

  // The FAT itself: consecutive FAT sectors (the usual layout) in one read each, straight into
  // the table.
  fat_.resize(fatSectors.size() * perSector);
  for (std::size_t i = 0; i < fatSectors.size();) {
    std::size_t run = 1;
    while (i + run < fatSectors.size() && fatSectors[i + run] == fatSectors[i] + run) ++run;
    readExactly(offsetOf(fatSectors[i]),
                {reinterpret_cast<std::uint8_t*>(fat_.data() + i * perSector), run * S});
    i += run;
  }
  if constexpr (std::endian::native != std::endian::little) {
    for (std::uint32_t& entry : fat_) entry = loadLE32(reinterpret_cast<std::uint8_t*>(&entry));
  }

  // A chain of more than min(FAT entries, sectors in the file) steps has met some sector twice,
  // so it loops and could never end: failing there already is failing as the full bound would.
  const std::uint64_t chainBound = std::min(fatCount_, sectorsInFile);
  // The sectors of a chain, checked whole.
  auto chain = [&](std::uint32_t start) {
    std::vector<std::uint32_t> sectors;
    if (start >= firstSpecial) return sectors;
    std::uint64_t n = start;
    for (std::uint64_t k = 0;; ++k) {
      if (n >= sectorsInFile || n >= fatCount_ || k > chainBound) throw Problem::damagedChain();
      sectors.push_back(static_cast<std::uint32_t>(n));
      n = fat_[n];
      if (n >= firstSpecial) break;
    }
    return sectors;
  };
  // The content of those sectors, consecutive ones in one read.
  auto content = [&](const std::vector<std::uint32_t>& sectors) {
    ByteBuffer bytes(sectors.size() * S);
    for (std::size_t i = 0; i < sectors.size();) {
      std::size_t run = 1;
      while (i + run < sectors.size() && sectors[i + run] == sectors[i] + run) ++run;
      readExactly(offsetOf(sectors[i]), {bytes.data() + i * S, run * S});
      i += run;
    }
    return bytes;
  };

  const ByteBuffer directory = content(chain(loadLE32(header + 48)));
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

  // The mini stream's chain is checked whole, as reading it would; only the sectors that its
  // length keeps are remembered.
  const Entry& root = entries_[0];
  if (root.size >= 1) {
    miniStreamSectors_ = chain(static_cast<std::uint32_t>(root.start));
    const auto rootSize = static_cast<std::uint64_t>(root.size);
    miniStreamSize_ = std::min<std::uint64_t>(rootSize, miniStreamSectors_.size() * S);
    miniStreamSectors_.resize((miniStreamSize_ + S - 1) / S);
    miniStreamSectors_.shrink_to_fit();
  }
  const ByteBuffer miniFAT = content(chain(loadLE32(header + 60)));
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

const CompoundFile::Entry& CompoundFile::streamEntry(std::int64_t index) const {
  if (index < 0 || index >= static_cast<std::int64_t>(entries_.size()) ||
      entries_[static_cast<std::size_t>(index)].kind != kindStream) {
    throw Problem::noSuchStream();
  }
  const Entry& entry = entries_[static_cast<std::size_t>(index)];
  if (static_cast<std::uint64_t>(entry.size) > source_->size() + miniStreamSize_) {
    throw Problem::streamLargerThanFile();
  }
  return entry;
}

template <class Visit>
std::uint64_t CompoundFile::walkStream(const Entry& entry, Visit&& visit) const {
  const auto size = static_cast<std::uint64_t>(entry.size);
  const bool regular = size >= miniCutoff_;
  const std::uint64_t unit = regular ? sectorSize_ : miniSectorSize_;
  const std::uint64_t unitsInSource = regular ? sectorsInFile_ : miniStreamSize_ / unit;
  const std::uint64_t tableCount = regular ? fatCount_ : miniFAT_.size();
  const std::vector<std::uint32_t>& table = regular ? fat_ : miniFAT_;
  const std::uint64_t S = sectorSize_;
  // Where unit n lies in the file: regular sector n at (n + 1) x S (the header sector comes
  // first); mini sector n inside the mini stream's sector that holds byte n x 64.
  auto offsetOf = [&](std::uint64_t n) {
    if (regular) return (n + 1) * S;
    const std::uint64_t at = n * unit;
    return (std::uint64_t{miniStreamSectors_[at / S]} + 1) * S + at % S;
  };

  // Units whose file bytes follow each other are handed on as one run: writers lay most streams
  // out contiguously, and one read or copy per 64- or 512-byte sector costs more than the bytes.
  std::uint64_t collected = 0, runOffset = 0, runLength = 0, runs = 0;
  if (entry.start < firstSpecial) {
    std::uint64_t n = static_cast<std::uint64_t>(entry.start);
    for (std::uint64_t k = 0;; ++k) {
      if (collected >= size) break;
      if (n >= unitsInSource || n >= tableCount || k > tableCount) throw Problem::damagedStream();
      const std::uint64_t offset = offsetOf(n);
      const std::uint64_t take = std::min(unit, size - collected);
      if (runLength > 0 && offset != runOffset + runLength) {
        visit(runOffset, runLength);
        ++runs;
        runLength = 0;
      }
      if (runLength == 0) runOffset = offset;
      runLength += take;
      collected += take;
      n = table[n];
      if (n >= firstSpecial) break;
    }
  }
  if (collected < size) throw Problem::streamCutOff();
  if (runLength > 0) {
    visit(runOffset, runLength);
    ++runs;
  }
  return runs;
}

ByteView CompoundFile::stream(std::int64_t index) const {
  const Entry& entry = streamEntry(index);
  const auto size = static_cast<std::size_t>(entry.size);
  std::uint64_t firstOffset = 0;
  const std::uint64_t runs =
      walkStream(entry, [&](std::uint64_t offset, std::uint64_t) { firstOffset = offset; });
  if (runs == 0) return {};
  if (runs == 1) {
    // One run: a slice of the bytes in memory, or one read into a buffer of its own.
    auto view = source_->view(firstOffset, size);
    if (!view) throw Problem::fileCutOff();
    return std::move(*view);
  }
  // The reads fill every byte, so the buffer starts uninitialised.
  std::shared_ptr<std::uint8_t[]> buffer = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  std::uint8_t* const out = buffer.get();
  std::size_t at = 0;
  walkStream(entry, [&](std::uint64_t offset, std::uint64_t length) {
    if (source_->readAt(offset, {out + at, static_cast<std::size_t>(length)}) != length) {
      throw Problem::fileCutOff();
    }
    at += static_cast<std::size_t>(length);
  });
  return ByteView(std::shared_ptr<const void>(std::move(buffer), out), out, size);
}

void CompoundFile::readStream(
    std::int64_t index, const std::function<void(std::span<const std::uint8_t>)>& write) const {
  const Entry& entry = streamEntry(index);
  walkStream(entry, [](std::uint64_t, std::uint64_t) {});
  constexpr std::size_t piece = std::size_t{1} << 20;
  ByteBuffer scratch;
  walkStream(entry, [&](std::uint64_t offset, std::uint64_t length) {
    while (length > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, piece));
      if (const auto& bytes = source_->bytes()) {
        write(bytes->span().subspan(static_cast<std::size_t>(offset), take));
      } else {
        if (scratch.size() < take) scratch.resize(std::min<std::uint64_t>(piece, entry.size));
        if (source_->readAt(offset, {scratch.data(), take}) != take) throw Problem::fileCutOff();
        write({scratch.data(), take});
      }
      offset += take;
      length -= take;
    }
  });
}

std::optional<ByteView> CompoundFile::stream(std::string_view named, std::int64_t in) const {
  const auto index = find(named, in);
  if (!index) return std::nullopt;
  try {
    return stream(*index);
  } catch (const Problem&) {
    return std::nullopt;
  }
}

}  // namespace CorvalinBase
