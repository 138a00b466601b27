// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CorvalinBase/ZipArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "CorvalinBase/internal/ByteReader.h"
#include "CorvalinBase/internal/ZipEngine.h"

namespace CorvalinBase {

using internal::loadLE16;
using internal::loadLE32;
using internal::storeLE16;
using internal::storeLE32;

// Builds the message text for a kind. The notAZip case breaks out to the final return and ignores
// payload, so that message never carries a detail.
std::string ZipError::describe(Kind kind, const std::string& payload) {
  switch (kind) {
    case Kind::unsupported:
      return "unsupported ZIP feature: " + payload;
    case Kind::corrupt:
      return "damaged ZIP container: " + payload;
    case Kind::missingEntry:
      return "\u201C" + payload + "\u201D is missing from the container";
    case Kind::notAZip:
      break;
  }
  return "not a ZIP container";
}

namespace {

// Sizes of the fixed parts of the three record kinds. Names, extra fields and comments follow
// them, and their lengths have to be added separately.
constexpr std::size_t endRecordSize = 22;
constexpr std::size_t centralHeaderSize = 46;
constexpr std::size_t localHeaderSize = 30;
// The end record plus the longest comment it can announce.
constexpr std::size_t endRecordWindow = endRecordSize + 65535;

// Kept as bytes because the search compares it at arbitrary positions with memcmp. The two
// signatures below are compared after a little-endian load: 0x02014B50 is the byte sequence 50 4B
// 01 02.
constexpr std::uint8_t endSignature[4] = {0x50, 0x4B, 0x05, 0x06};
constexpr std::uint32_t centralSignature = 0x02014B50;
constexpr std::uint32_t localSignature = 0x04034B50;

bool isASCII(std::string_view text) noexcept {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The NFC form, so canonically equivalent names compare equal byte for byte.
std::string canonical(std::string_view text) {
  // ASCII text is already in NFC, so the common case skips ICU. When ICU fails, the text comes
  // back unchanged and the name can still match byte for byte.
  if (isASCII(text)) return std::string(text);
  // ICU counts in 32-bit lengths; nothing this long can be a name in a container anyway.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::string(text);
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  const icu::UnicodeString normal = nfc->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normal.toUTF8String(out);
  return out;
}

// A name in a container has at most 65,535 bytes, and composition shrinks text at most threefold:
// a longer path cannot match any entry.
constexpr std::size_t longestMatchablePath = 4 * 65535;

// Fixed-size reads of a source by position: straight from memory, or through one window of a
// file that is refilled when a read falls outside it. Never zero-filled.
class Window {
 public:
  static constexpr std::size_t capacity = 128 * 1024;  // a whole record with the longest name

  // A source held in memory needs no buffer, and at() then returns pointers straight into it. The
  // window keeps a reference, so the source must outlive it.
  explicit Window(const FileSource& source) : source_(source) {
    if (source.bytes()) {
      memory_ = source.bytes()->data();
    } else {
      buffer_.reset(new std::uint8_t[capacity]);
    }
  }

  // The bytes [offset, offset + length), or null when the source (at its size when opened, or
  // now, if it shrank) does not hold them all. length is at most capacity.
  const std::uint8_t* at(std::uint64_t offset, std::size_t length) {
    const std::uint64_t size = source_.size();
    // Testing offset first keeps size - offset from wrapping, and comparing length with the
    // remainder avoids an overflowing offset + length.
    if (offset > size || length > size - offset) return nullptr;
    if (memory_ != nullptr) return memory_ + offset;
    // The tests run in this order so that no unsigned subtraction wraps: offset is at or after
    // start_, then within the filled part, then the rest of that part is long enough. A refill
    // overwrites the buffer, so a pointer from an earlier call no longer shows the same bytes.
    if (offset < start_ || offset - start_ > filled_ || length > filled_ - (offset - start_)) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size - offset));
      start_ = offset;
      // Emptied before the read, so that if readAt throws, the window does not pass off old bytes
      // as belonging to the new start_.
      filled_ = 0;
      filled_ = source_.readAt(offset, {buffer_.get(), want});
      if (length > filled_) return nullptr;
    }
    return buffer_.get() + (offset - start_);
  }

 private:
  const FileSource& source_;
  const std::uint8_t* memory_ = nullptr;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// Finds the end record, takes the entry count and directory offset from it, then walks the central
// records in order. Local headers are not looked at here; locate checks an entry's own header when
// its data is wanted.
std::vector<ZipReader::Entry> readDirectory(const FileSource& source) {
  const std::uint64_t size = source.size();
  // This also guarantees that tailSize - endRecordSize below cannot wrap.
  if (size < endRecordSize) throw ZipError::notAZip();

  // The end record: the last 65,557 bytes at most, searched backwards.
  const std::size_t tailSize =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, endRecordWindow));
  const std::uint64_t tailStart = size - tailSize;
  std::unique_ptr<std::uint8_t[]> tailBuffer;
  const std::uint8_t* tail = nullptr;
  if (source.bytes()) {
    tail = source.bytes()->data() + tailStart;
  } else {
    tailBuffer.reset(new std::uint8_t[tailSize]);
    if (source.readAt(tailStart, {tailBuffer.get(), tailSize}) != tailSize) {
      throw ZipError::notAZip();
    }
    tail = tailBuffer.get();
  }
  std::optional<std::size_t> end;
  // Starts where an end record without a comment would sit and moves towards the front, taking the
  // match nearest the end. In a 100-byte container with no comment, p starts at 78 and matches at
  // once.
  for (std::size_t p = tailSize - endRecordSize;; --p) {
    if (std::memcmp(tail + p, endSignature, 4) == 0) {
      end = p;
      break;
    }
    // p is unsigned, so the loop has to stop at 0 before the decrement would wrap it.
    if (p == 0) break;
  }
  if (!end) throw ZipError::notAZip();

  const std::uint16_t count = loadLE16(tail + *end + 10);
  const std::uint32_t directoryOffset = loadLE32(tail + *end + 16);
  // These values mean that the real numbers are in ZIP64 records, which this reader does not
  // parse. Using them as they stand would give a wrong count or position.
  if (count == 0xFFFF || directoryOffset == 0xFFFFFFFF) throw ZipError::unsupported("ZIP64");
  // The tail can be as large as 65,557 bytes and its fields have been read, so it is released
  // before the window allocates its own buffer.
  tailBuffer.reset();

  Window window(source);
  std::vector<ZipReader::Entry> entries;
  // Every record takes at least 46 bytes of the source, so the list never outgrows the container.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, size / centralHeaderSize)));
  std::uint64_t pos = directoryOffset;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* record = window.at(pos, centralHeaderSize);
    if (record == nullptr || loadLE32(record) != centralSignature) {
      throw ZipError::corrupt("central directory");
    }
    // Bit 0 of the flags marks an encrypted entry. One such entry makes the whole directory fail,
    // so no reader is built for that container.
    if (loadLE16(record + 8) & 1) throw ZipError::unsupported("encryption");
    const std::size_t nameLength = loadLE16(record + 28);
    const std::size_t extraLength = loadLE16(record + 30);
    const std::size_t commentLength = loadLE16(record + 32);
    ZipReader::Entry entry;
    entry.method = loadLE16(record + 10);
    entry.crc32 = loadLE32(record + 16);
    entry.compressedSize = loadLE32(record + 20);
    entry.uncompressedSize = loadLE32(record + 24);
    entry.localHeaderOffset = loadLE32(record + 42);
    // The window may move to hold the whole record with its name; read the fields first.
    const std::uint8_t* whole = window.at(pos, centralHeaderSize + nameLength);
    if (whole == nullptr) throw ZipError::corrupt("name");
    entry.path = decodeUTF8(std::span(whole + centralHeaderSize, nameLength));
    entries.push_back(std::move(entry));
    // The extra field and comment are skipped without being read. A record with a 9-byte name, a
    // 9-byte extra field and no comment moves pos by 46 + 9 + 9 = 64. If a length is wrong, the
    // next signature check normally catches it.
    pos += centralHeaderSize + nameLength + extraLength + commentLength;
  }
  return entries;
}

}  // namespace

// MARK: reader

ZipReader::ZipReader(ByteBuffer data) : ZipReader(ByteView::owning(std::move(data))) {}

ZipReader::ZipReader(ByteView data) : ZipReader(FileSource::memory(std::move(data))) {}

ZipReader::ZipReader(const std::filesystem::path& url) : ZipReader(FileSource::open(url)) {}

// readDirectory uses source_, so source_ must be declared before entries_: members are initialised
// in declaration order. A directory that cannot be read makes the constructor throw, so a reader
// always has its full entry list.
ZipReader::ZipReader(std::shared_ptr<const FileSource> source)
    : source_(std::move(source)), entries_(readDirectory(*source_)) {}

// A memory source hands out its existing view. For a file, the whole container is requested as one
// view, which can be costly for a large one, and a null result is reported as a truncated file.
ByteView ZipReader::data() const {
  if (source_->bytes()) return *source_->bytes();
  std::optional<ByteView> whole = source_->view(0, static_cast<std::size_t>(source_->size()));
  if (!whole) throw ZipError::corrupt("truncated file");
  return std::move(*whole);
}

// Scans in directory order, so the first of several equal names wins. The path is normalised once,
// while a stored name is normalised only if it is not ASCII and did not match as it stands. An "é"
// stored as e plus a combining accent is therefore found by the single-character form.
std::optional<ZipReader::Entry> ZipReader::entry(std::string_view path) const {
  if (path.size() > longestMatchablePath) return std::nullopt;
  const std::string wanted = canonical(path);
  for (const Entry& candidate : entries_) {
    if (candidate.path == wanted) return candidate;
    if (!isASCII(candidate.path) && canonical(candidate.path) == wanted) return candidate;
  }
  return std::nullopt;
}

// Looks the name up and passes the entry to the overload that does the work. The error carries the
// name as the caller wrote it, not its normalised form.
ByteBuffer ZipReader::contents(std::string_view of) const {
  const std::optional<Entry> found = entry(of);
  if (!found) throw ZipError::missingEntry(std::string(of));
  return contents(*found);
}

void ZipReader::extract(std::string_view of, const Sink& to) const {
  const std::optional<Entry> found = entry(of);
  if (!found) throw ZipError::missingEntry(std::string(of));
  extract(*found, to);
}

// Returns where the entry's payload starts, after checking that the local header and the whole
// payload lie inside the source. The sizes come from the given entry, not from the local header,
// whose size fields are not read.
std::uint64_t ZipReader::locate(const Entry& of) const {
  const std::uint64_t size = source_->size();
  // The entry's offset and sizes are signed and may come from a caller, so negative values are
  // refused before the cast to unsigned. The short-source test keeps the subtraction from
  // wrapping.
  if (of.localHeaderOffset < 0 || size < localHeaderSize ||
      static_cast<std::uint64_t>(of.localHeaderOffset) > size - localHeaderSize) {
    throw ZipError::corrupt("local header");
  }
  const auto header = static_cast<std::uint64_t>(of.localHeaderOffset);
  std::uint8_t local[localHeaderSize];
  if (source_->readAt(header, local) != localHeaderSize) throw ZipError::corrupt("local header");
  if (loadLE32(local) != localSignature) throw ZipError::corrupt("local header");
  // The name and extra lengths are read from the local header because its extra field may differ
  // from the central one; begin, for instance, puts alignment padding only here. A header at 100
  // with a 5-byte name and 8 extra bytes gives 100 + 30 + 5 + 8 = 143.
  const std::uint64_t start = header + localHeaderSize + loadLE16(local + 26) + loadLE16(local + 28);
  if (of.compressedSize < 0 || start > size ||
      static_cast<std::uint64_t>(of.compressedSize) > size - start) {
    throw ZipError::corrupt("entry data");
  }
  if (of.method != 0 && of.method != 8) {
    throw ZipError::unsupported("compression method " + std::to_string(of.method));
  }
  return start;
}

// What one extraction carries between calls to next: a copy of the entry for its checksum and
// path, the stream, the running CRC of the pieces handed out, and whether the end or a failure has
// been reached.
struct ZipReader::Extraction::State {
  Entry entry;
  std::optional<internal::StreamPull> pull;  // none for an empty deflated entry
  std::uint32_t crc = 0;
  bool over = false;
};

ZipReader::Extraction::Extraction(const ZipReader& reader, const Entry& of, std::size_t pieceLimit)
    : state_(std::make_unique<State>()) {
  // locate runs first, so a bad header, range or method throws from the constructor and next never
  // sees such an entry.
  const std::uint64_t start = reader.locate(of);
  const auto length = static_cast<std::uint64_t>(of.compressedSize);
  state_->entry = of;
  // The callback holds its own shared reference to the source, so the stream does not depend on
  // the reader staying alive. Its offset counts from the start of the payload, not of the
  // container. A memory source returns everything left without touching scratch; a file fills
  // scratch.
  internal::InflateInput input = [source = reader.source_, start, length](
                                     std::uint64_t offset, std::span<std::uint8_t> scratch) {
    if (source->bytes()) {
      return source->bytes()->span().subspan(static_cast<std::size_t>(start + offset),
                                             static_cast<std::size_t>(length - offset));
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), length - offset));
    // Fewer bytes than the size the file had when opened: it shrank underneath the reader.
    if (source->readAt(start + offset, scratch.first(want)) != want) {
      throw ZipError::corrupt("entry data");
    }
    return std::span<const std::uint8_t>(scratch.first(want));
  };
  if (of.method == 0) {
    state_->pull.emplace(std::move(input), length, internal::StreamPull::Mode::stored,
                         std::nullopt, pieceLimit);
  } else if (length > 0) {
    // The declared size only helps pick the decoder; the content is whatever the stream holds.
    std::optional<std::uint64_t> hint;
    if (of.uncompressedSize >= 0) hint = static_cast<std::uint64_t>(of.uncompressedSize);
    state_->pull.emplace(std::move(input), length, internal::StreamPull::Mode::deflated,
                         std::nullopt, pieceLimit, hint);
  }
}

// Defined here, where State is a complete type, because the unique_ptr needs that to delete it.
ZipReader::Extraction::~Extraction() = default;

// Returns the next piece, or an empty span at the end. The outcome and checksum are tested only on
// reaching that end, so a caller that stops early has unverified bytes. After the end or a
// failure, further calls return an empty span.
std::span<const std::uint8_t> ZipReader::Extraction::next() {
  State& s = *state_;
  if (s.over) return {};
  std::span<const std::uint8_t> piece;
  if (s.pull) {
    try {
      piece = s.pull->next();
    } catch (...) {
      s.over = true;
      throw;
    }
  }
  if (!piece.empty()) {
    s.crc = CRC32::update(s.crc, piece);
    return piece;
  }
  // Set before the checks below, so a failure is thrown once and a later call does not pull from
  // the finished stream again.
  s.over = true;
  // An empty deflated entry has no stream and counts as ok. Its CRC is still 0, so it passes only
  // if the directory also records 0.
  switch (s.pull ? s.pull->outcome() : internal::InflateOutcome::ok) {
    case internal::InflateOutcome::ok:
      break;
    case internal::InflateOutcome::badData:
    case internal::InflateOutcome::tooLarge:
      throw ZipError::corrupt("deflate data");
    case internal::InflateOutcome::truncated:
      throw ZipError::corrupt("truncated deflate data");
    case internal::InflateOutcome::unavailable:
      throw ZipError::corrupt("compression unavailable");
  }
  if (s.crc != s.entry.crc32) throw ZipError::corrupt("checksum of " + s.entry.path);
  return {};
}

// The sink receives pieces before the checksum is known. If this throws, the sink may already hold
// part or all of the content, and the caller has to discard it.
void ZipReader::extract(const Entry& of, const Sink& to) const {
  Extraction extraction(*this, of);
  for (auto piece = extraction.next(); !piece.empty(); piece = extraction.next()) to(piece);
}

ByteBuffer ZipReader::contents(const Entry& of) const {
  ByteBuffer result;
  // The declared size is a hint: reserve no more than the compressed bytes can produce, and no
  // more than a fixed ceiling; the content grows past the reservation as it is produced.
  constexpr std::size_t reserveCap = std::size_t{64} << 20;
  // Negative sizes become 0 here, since the cast to an unsigned type would turn them into huge
  // values.
  const auto compressed = static_cast<std::size_t>(std::max<std::int64_t>(of.compressedSize, 0));
  const auto declared = static_cast<std::size_t>(std::max<std::int64_t>(of.uncompressedSize, 0));
  // A stored entry yields exactly its compressed size, so one of 1,000 bytes that declares 4 GB
  // reserves 1,000.
  const std::size_t most = of.method == 0 ? compressed : internal::deflateExpansionBound(compressed);
  // An entry claiming more bytes than the source has gets no reservation; extract then throws from
  // locate.
  if (of.compressedSize >= 0 && static_cast<std::uint64_t>(of.compressedSize) <= source_->size()) {
    result.reserve(std::min({declared, most, reserveCap}));
  }
  extract(of, [&result](std::span<const std::uint8_t> piece) {
    result.insert(result.end(), piece.begin(), piece.end());
  });
  return result;
}

// MARK: writer

std::pair<std::uint16_t, std::uint16_t> ZipWriter::dosTimestamp(
    std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm fields{};
  // These values stand if localtime_r fails, giving 1980-01-01 00:00:00, the earliest date the
  // fields can hold.
  int hour = 0, minute = 0, second = 0, year = 1980, month = 1, day = 1;
  if (::localtime_r(&seconds, &fields) != nullptr) {
    hour = fields.tm_hour;
    minute = fields.tm_min;
    second = fields.tm_sec;
    year = fields.tm_year + 1900;
    month = fields.tm_mon + 1;
    day = fields.tm_mday;
  }
  // The date's seven year bits end with 2107; a later year would wrap into a wrong date.
  if (year > 2107) throw ZipError::unsupported("timestamp");
  // A year before 1980 becomes 1980 but keeps its month, day and time. The packing gives 13:45:31
  // as 13 * 2048 + 45 * 32 + 15 = 28079, with seconds in steps of two, and 2024-03-09 as 44 * 512
  // + 3 * 32 + 9 = 22633.
  const int dosYear = year < 1980 ? 0 : year - 1980;
  return {static_cast<std::uint16_t>(hour * 2048 + minute * 32 + second / 2),
          static_cast<std::uint16_t>(dosYear * 512 + month * 32 + day)};
}

namespace {

// Sizes and offsets of 0xFFFFFFFF, and a count of 0xFFFF, read as ZIP64 markers.
constexpr std::uint64_t sizeLimit = 0xFFFFFFFF;
// Files up to this size are read whole and compressed in one call; larger ones are streamed.
constexpr std::uint64_t wholeFileLimit = std::uint64_t{16} << 20;

}  // namespace

// The values shared by an entry's local header and its central record. The same Header goes to
// begin and then to record so that the two agree. mode is used by record alone, since a local
// header has no place for it.
struct ZipWriter::Header {
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint32_t mode = 0;  // Unix mode for the external attributes; 0: by the name's form
  std::optional<std::uint32_t> unixTime;  // the "UT" extra field's modification time, if any
};

namespace {

// The extended-timestamp extra field: ID 0x5455, 5 bytes of data, flags 1 (a modification time).
constexpr std::size_t timestampFieldSize = 9;

std::array<std::uint8_t, timestampFieldSize> timestampField(std::uint32_t unixTime) {
  std::array<std::uint8_t, timestampFieldSize> field{};
  storeLE16(field.data(), 0x5455);
  storeLE16(field.data() + 2, 5);
  field[4] = 1;
  storeLE32(field.data() + 5, unixTime);
  return field;
}

std::size_t timestampSize(const std::optional<std::uint32_t>& unixTime) {
  return unixTime ? timestampFieldSize : 0;
}

// The DOS time and date of a file's time, clamped to what the fields hold (1980 to 2107). An odd
// second goes up to the next even one, as zip rounds it, so the entry reads as zip's would.
std::pair<std::uint16_t, std::uint16_t> clampedDosTimestamp(
    std::chrono::system_clock::time_point time) {
  // floor rounds times before 1970 downwards too. Rounding up before the calendar conversion lets
  // 23:59:59 carry into the next day, which could not be done on the separate fields.
  auto whole = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  whole += whole & 1;
  const auto seconds = static_cast<std::time_t>(whole);
  std::tm fields{};
  if (::localtime_r(&seconds, &fields) == nullptr) return {0, 1 * 32 + 1};
  const int year = fields.tm_year + 1900;
  if (year < 1980) return {0, 1 * 32 + 1};                            // 1980-01-01 00:00:00
  if (year > 2107) return {23 * 2048 + 59 * 32 + 29, 127 * 512 + 12 * 32 + 31};  // 2107-12-31 23:59:58
  return {static_cast<std::uint16_t>(fields.tm_hour * 2048 + fields.tm_min * 32 + fields.tm_sec / 2),
          static_cast<std::uint16_t>((year - 1980) * 512 + (fields.tm_mon + 1) * 32 + fields.tm_mday)};
}

// The Unix mode kept in an entry's external attributes: its type with the permission bits given,
// or the usual defaults.
std::uint32_t unixMode(std::string_view name, std::optional<std::uint32_t> permissions) {
  // A trailing slash is what makes an entry a directory. Permissions are cut to the nine rwx bits:
  // "bin/" without permissions gives 040755, and "run" with 04755 gives 0100755.
  const bool directory = !name.empty() && name.back() == '/';
  const std::uint32_t type = directory ? 040000 : 0100000;
  return type | (permissions ? *permissions & 0777 : directory ? 0755 : 0644);
}

}  // namespace

// Without a given time, the entry gets the current one and no extra field, and a year after 2107
// throws. A given time is clamped instead and never throws for its range.
void ZipWriter::stamp(Header& header, const Modified& modified) {
  if (!modified) {
    std::tie(header.time, header.date) = dosTimestamp(std::chrono::system_clock::now());
    return;
  }
  std::tie(header.time, header.date) = clampedDosTimestamp(*modified);
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(modified->time_since_epoch()).count();
  // The extra field holds a signed 32-bit time, so a moment outside 1970 to early 2038 is left out
  // and only the DOS fields carry it. The extra field keeps the exact second, where DOS time has
  // even ones.
  if (seconds >= 0 && seconds <= std::numeric_limits<std::int32_t>::max()) {
    header.unixTime = static_cast<std::uint32_t>(seconds);
  }
}

// The container starts at the file's current position, and offsets are counted from there. A file
// that cannot seek is refused, because patch writes by position. The writer keeps a pointer, so
// the file handle must outlive it.
ZipWriter::ZipWriter(FileHandle& file, std::string what) : file_(&file), what_(std::move(what)) {
  const off_t position = ::lseek(file.get(), 0, SEEK_CUR);
  if (position < 0) throw std::system_error(errno, std::generic_category(), "seek failed for " + what_);
  base_ = static_cast<std::uint64_t>(position);
}

void ZipWriter::emit(std::span<const std::uint8_t> bytes) {
  if (file_ != nullptr) {
    file_->writeAll(bytes, what_);
  } else {
    output_.insert(output_.end(), bytes.begin(), bytes.end());
  }
  // written_ is the offset of the next byte from the container's start. Header offsets, alignment
  // and the directory's position are derived from it, so entry bytes must go through emit.
  written_ += bytes.size();
}

// Overwrites bytes already emitted and leaves written_ alone. pwrite does not move the file
// position, so the next emit continues at the end. The loop covers short writes and interrupted
// calls.
void ZipWriter::patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (file_ == nullptr) {
    std::copy(bytes.begin(), bytes.end(), output_.begin() + static_cast<std::ptrdiff_t>(offset));
    return;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::pwrite(file_->get(), bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(base_ + offset + done));
    if (put < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      throw std::system_error(code, std::generic_category(), "write failed for " + what_);
    }
    done += static_cast<std::size_t>(put);
  }
}

// Checks the limits that do not depend on the payload, then writes the local header with the
// header's values, the name and the alignment field; returns where the header starts.
std::uint64_t ZipWriter::begin(const Header& header, std::string_view name, std::int64_t align) {
  if (name.size() > 0xFFFF) throw ZipError::unsupported("name length");
  if (header.uncompressed >= sizeLimit || header.compressed >= sizeLimit) {
    throw ZipError::unsupported("ZIP64");
  }
  // A count of 0xFFFF would read as the ZIP64 marker, so 65,534 entries is the most. These checks
  // precede the first emit, so a refused entry leaves the output as it was.
  if (count_ + 1 >= 0xFFFF) throw ZipError::unsupported("ZIP64");
  if (align > 65536) throw ZipError::unsupported("alignment");

  const std::size_t timestamp = timestampSize(header.unixTime);
  std::size_t pad = 0;
  if (align >= 1) {
    const auto alignment = static_cast<std::uint64_t>(align);
    const std::uint64_t base = written_ + localHeaderSize + name.size() + timestamp;
    pad = static_cast<std::size_t>((alignment - base % alignment) % alignment);
    // The padding is itself an extra field with a 4-byte header, so a shorter gap grows by whole
    // alignments. At offset 0 with a 5-byte name, no timestamp and alignment 4, the data would
    // start at 35; the pad of 1 becomes 5, and it starts at 40.
    if (pad != 0) {
      while (pad < 4) pad += static_cast<std::size_t>(alignment);
    }
    // The extra length is a 16-bit field. With an alignment of 65,536, a gap of 3 grows to 65,539
    // and is refused here.
    if (pad + timestamp > 0xFFFF) throw ZipError::unsupported("alignment");
  }
  const std::uint64_t offset = written_;
  const std::uint64_t outputAfter =
      offset + localHeaderSize + name.size() + timestamp + pad + header.compressed;
  const std::uint64_t centralAfter =
      central_.size() + centralHeaderSize + name.size() + timestamp;
  // The central directory starts where the output ends, so its offset must stay below the marker.
  if (outputAfter >= sizeLimit || centralAfter >= sizeLimit) throw ZipError::unsupported("ZIP64");

  std::uint8_t local[localHeaderSize] = {};
  storeLE32(local, localSignature);
  // Version 2.0 is the level deflate and directories need, and the flag 0x0800 says that the name
  // is UTF-8. record writes the same two values.
  storeLE16(local + 4, 20);
  storeLE16(local + 6, 0x0800);
  storeLE16(local + 8, header.method);
  storeLE16(local + 10, header.time);
  storeLE16(local + 12, header.date);
  // The checksum and both sizes sit next to each other at 14, 18 and 22. addFile relies on this
  // layout when it fills in these 12 bytes later.
  storeLE32(local + 14, header.crc);
  storeLE32(local + 18, static_cast<std::uint32_t>(header.compressed));
  storeLE32(local + 22, static_cast<std::uint32_t>(header.uncompressed));
  storeLE16(local + 26, static_cast<std::uint16_t>(name.size()));
  storeLE16(local + 28, static_cast<std::uint16_t>(timestamp + pad));
  emit(local);
  emit({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  if (header.unixTime) emit(timestampField(*header.unixTime));
  if (pad != 0) {
    // The field's header, then zeros; the pad is at most 65,535 bytes.
    static const std::array<std::uint8_t, 65536> zeros{};
    std::uint8_t field[4];
    storeLE16(field, 0xA11E);
    storeLE16(field + 2, static_cast<std::uint16_t>(pad - 4));
    emit(field);
    emit({zeros.data(), pad - 4});
  }
  return offset;
}

// Adds the entry to the directory held in memory until finish or close. Call it after the payload
// is written, with the header's final values and the offset that begin returned.
void ZipWriter::record(const Header& header, std::string_view name, std::uint64_t offset) {
  std::uint8_t record[centralHeaderSize] = {};
  storeLE32(record, centralSignature);
  storeLE16(record + 4, 0x031E);
  storeLE16(record + 6, 20);
  storeLE16(record + 8, 0x0800);
  storeLE16(record + 10, header.method);
  storeLE16(record + 12, header.time);
  storeLE16(record + 14, header.date);
  storeLE32(record + 16, header.crc);
  storeLE32(record + 20, static_cast<std::uint32_t>(header.compressed));
  storeLE32(record + 24, static_cast<std::uint32_t>(header.uncompressed));
  storeLE16(record + 28, static_cast<std::uint16_t>(name.size()));
  // Only the timestamp is counted: alignment padding matters for the local data and is not
  // repeated here.
  storeLE16(record + 30, static_cast<std::uint16_t>(timestampSize(header.unixTime)));
  const std::uint32_t mode = header.mode != 0 ? header.mode : unixMode(name, std::nullopt);
  // The upper 16 bits of the external attributes hold the Unix mode. The upper byte of 0x031E
  // above names Unix as the system, which tells readers to interpret them so.
  storeLE32(record + 38, mode << 16);
  storeLE32(record + 42, static_cast<std::uint32_t>(offset));
  central_.insert(central_.end(), record, record + centralHeaderSize);
  central_.insert(central_.end(), name.begin(), name.end());
  if (header.unixTime) {
    const auto field = timestampField(*header.unixTime);
    central_.insert(central_.end(), field.begin(), field.end());
  }
  ++count_;
}

// The writer's constant and the engine's must match, or callers would pass a sample of a different
// size from the one the engine judges. An engine error counts as not worth compressing.
bool ZipWriter::worthCompressing(std::span<const std::uint8_t> firstBlock) {
  static_assert(firstBlockSize == internal::firstBlockSize);
  try {
    return internal::firstBlockCompresses(firstBlock);
  } catch (const ZipError&) {
    return false;
  }
}

// Computes everything an entry needs from its data without using the writer's state. Input under
// 65 bytes is not tried, and data that deflate does not shrink is stored. The view is moved into
// payload last, after the checksum and the encoder have read it.
ZipWriter::Prepared ZipWriter::prepare(ByteView data, bool compress) {
  Prepared prepared;
  prepared.size = data.size();
  prepared.crc32 = CRC32::checksum(data);
  if (compress && data.size() >= 65) {
    try {
      if (std::optional<ByteView> packed = internal::deflateIfSmaller(data)) {
        prepared.payload = std::move(*packed);
        prepared.method = 8;
        return prepared;
      }
    } catch (const ZipError&) {
      // Storing is always possible; a missing encoder only costs space.
    }
  }
  prepared.payload = std::move(data);
  return prepared;
}

void ZipWriter::add(std::string_view name, std::span<const std::uint8_t> data, bool compress,
                    std::int64_t align, std::optional<std::uint32_t> permissions) {
  // Borrowed for the call only: nothing keeps the view after add returns.
  addPrepared(name, prepare(ByteView(nullptr, data.data(), data.size()), compress), align,
              permissions);
}

void ZipWriter::addPrepared(std::string_view name, const Prepared& entry, std::int64_t align,
                            std::optional<std::uint32_t> permissions, Modified modified) {
  Header header;
  header.mode = unixMode(name, permissions);
  header.method = entry.method;
  header.crc = entry.crc32;
  header.compressed = entry.payload.size();
  header.uncompressed = entry.size;
  // The time must be set before begin, which writes it and sizes the extra field from it. The
  // payload then follows the header directly, and record comes last so that the directory lists
  // only entries written in full.
  stamp(header, modified);
  const std::uint64_t offset = begin(header, name, align);
  emit(entry.payload);
  record(header, name, offset);
}

void ZipWriter::addFile(std::string_view name, const FileSource& source, bool compress,
                        std::int64_t align, std::optional<std::uint32_t> permissions,
                        Modified modified) {
  const std::uint64_t size = source.size();
  if (size >= sizeLimit) throw ZipError::unsupported("ZIP64");
  if (size <= wholeFileLimit) {
    std::optional<ByteView> whole = source.view(0, static_cast<std::size_t>(size));
    // Shrunk since it was opened: as far as it goes.
    if (!whole) {
      ByteBuffer bytes(static_cast<std::size_t>(size));
      // The buffer is cut to the bytes actually read, so the checksum and both sizes describe the
      // shorter content.
      bytes.resize(source.readAt(0, bytes));
      whole = ByteView::owning(std::move(bytes));
    }
    addPrepared(name, prepare(std::move(*whole), compress), align, permissions, modified);
    return;
  }

  // Too large to hold: the local header goes out first with the sizes and checksum still unknown,
  // and is completed once the data has been written.
  Header header;
  header.mode = unixMode(name, permissions);
  stamp(header, modified);
  internal::withScratch([&](std::span<std::uint8_t> block) {
    std::size_t got = source.readAt(0, block.first(std::min(block.size(), internal::firstBlockSize)));
    // The first block decides for the whole file. The choice has to be made before begin, because
    // the method in the local header is not patched afterwards.
    header.method = compress && got >= 65 && internal::firstBlockCompresses(block.first(got)) ? 8 : 0;
    const std::uint64_t offset = begin(header, name, align);
    const std::uint64_t dataStart = written_;
    const auto out = [this](std::span<const std::uint8_t> piece) {
      emit(piece);
      // begin saw a compressed size of 0, so its limit check could not cover the payload. The
      // limit is tested here as the output grows.
      if (written_ >= sizeLimit) throw ZipError::unsupported("ZIP64");
    };
    const auto check = [&header](std::span<const std::uint8_t> piece) {
      header.crc = CRC32::update(header.crc, piece);
    };
    std::uint64_t read = got;
    if (header.method == 8) {
      // Compressed on every core, the file read again from its start (the first block is cached).
      read = internal::deflateInBlocks(
          [&source](std::uint64_t offset, std::span<std::uint8_t> buffer) {
            return source.readAt(offset, buffer);
          },
          size, check, out);
    } else {
      // The first pass writes the block already read for the method choice. The exit test comes
      // after the writing so that the last piece is not lost.
      for (;;) {
        const std::span<const std::uint8_t> piece = block.first(got);
        check(piece);
        out(piece);
        // got is 0 when the file has shrunk. Reads are also capped at size, so bytes appended
        // since the file was opened are not taken in.
        if (got == 0 || read >= size) break;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - read));
        got = source.readAt(read, block.first(want));
        read += got;
      }
    }
    // The count of bytes really read, which may be less than size if the file shrank.
    header.uncompressed = read;
    header.compressed = written_ - dataStart;
    std::uint8_t fields[12];
    storeLE32(fields, header.crc);
    storeLE32(fields + 4, static_cast<std::uint32_t>(header.compressed));
    storeLE32(fields + 8, static_cast<std::uint32_t>(header.uncompressed));
    // The sizes and checksum are now known and replace the zeros that begin wrote at 14 bytes into
    // the local header. record below then puts the same values into the directory.
    patch(offset + 14, fields);
    if (central_.size() + centralHeaderSize + name.size() + timestampSize(header.unixTime) >=
        sizeLimit) {
      throw ZipError::unsupported("ZIP64");
    }
    record(header, name, offset);
  });
}

// A symbolic link is an entry whose content is the target path and whose mode has the link type,
// 0120000, with 0777. The target is stored uncompressed and unaligned.
void ZipWriter::addLink(std::string_view name, std::string_view target, Modified modified) {
  const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(target.data()),
                                           target.size());
  Header header;
  header.crc = CRC32::checksum(text);
  header.compressed = text.size();
  header.uncompressed = text.size();
  header.mode = 0120777;
  stamp(header, modified);
  const std::uint64_t offset = begin(header, name, 0);
  emit(text);
  record(header, name, offset);
}

void ZipWriter::addDirectory(std::string_view name, std::optional<std::uint32_t> permissions,
                             Modified modified) {
  std::string path(name);
  // The slash is what makes unixMode choose the directory type, so it is added when absent. An
  // empty name becomes "/".
  if (path.empty() || path.back() != '/') path += '/';
  addPrepared(path, prepare(ByteView(), false), 0, permissions, modified);
}

namespace {

// The count appears twice, for this disk and for the whole container, which are the same in a
// single-file archive. The disk numbers and the comment length stay 0.
std::array<std::uint8_t, endRecordSize> endRecord(std::size_t count, std::size_t centralSize,
                                                  std::uint64_t centralOffset) {
  std::array<std::uint8_t, endRecordSize> end{};
  std::memcpy(end.data(), endSignature, 4);
  storeLE16(end.data() + 8, static_cast<std::uint16_t>(count));
  storeLE16(end.data() + 10, static_cast<std::uint16_t>(count));
  storeLE32(end.data() + 12, static_cast<std::uint32_t>(centralSize));
  storeLE32(end.data() + 16, static_cast<std::uint32_t>(centralOffset));
  return end;
}

}  // namespace

// Copies the entries, the directory and the end record into a new buffer. The writer is left
// unchanged, so more entries can be added and finish called again.
ByteBuffer ZipWriter::finish() const {
  if (file_ != nullptr) throw std::logic_error("ZipWriter::finish on a writer that writes to a file");
  ByteBuffer container;
  container.reserve(output_.size() + central_.size() + endRecordSize);
  container.insert(container.end(), output_.begin(), output_.end());
  container.insert(container.end(), central_.begin(), central_.end());
  const auto end = endRecord(count_, central_.size(), output_.size());
  container.insert(container.end(), end.begin(), end.end());
  return container;
}

// For a file, appends the directory and end record at the current position; call it once, after
// the last entry, or the file has no directory. A memory writer just gets the size finish would
// produce. The result counts from the container's start, not the file's.
std::uint64_t ZipWriter::close() {
  const std::uint64_t size = written_ + central_.size() + endRecordSize;
  if (file_ == nullptr) return size;
  const auto end = endRecord(count_, central_.size(), written_);
  file_->writeAll(central_, what_);
  file_->writeAll(end, what_);
  return size;
}

}  // namespace CorvalinBase
