#include "CorvalinBase/ZipArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>

#include "CorvalinBase/internal/ByteReader.h"
#include "CorvalinBase/internal/ZipEngine.h"

namespace CorvalinBase {

using internal::loadLE16;
using internal::loadLE32;
using internal::storeLE16;
using internal::storeLE32;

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

constexpr std::size_t endRecordSize = 22;
constexpr std::size_t centralHeaderSize = 46;
constexpr std::size_t localHeaderSize = 30;
// The end record plus the longest comment it can announce.
constexpr std::size_t endRecordWindow = endRecordSize + 65535;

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
  if (isASCII(text)) return std::string(text);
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

}  // namespace

// MARK: reader

ZipReader::ZipReader(ByteBuffer data) : ZipReader(ByteView::owning(std::move(data))) {}

ZipReader::ZipReader(const std::filesystem::path& url) : ZipReader(readWholeFile(url)) {}

ZipReader::ZipReader(ByteView data) : data_(std::move(data)) {
  const std::uint8_t* bytes = data_.data();
  const std::size_t size = data_.size();
  if (size < endRecordSize) throw ZipError::notAZip();

  const std::size_t lowest = size > endRecordWindow ? size - endRecordWindow : 0;
  std::optional<std::size_t> end;
  for (std::size_t p = size - endRecordSize;; --p) {
    if (std::memcmp(bytes + p, endSignature, 4) == 0) {
      end = p;
      break;
    }
    if (p == lowest) break;
  }
  if (!end) throw ZipError::notAZip();

  const std::uint16_t count = loadLE16(bytes + *end + 10);
  const std::uint32_t directoryOffset = loadLE32(bytes + *end + 16);
  if (count == 0xFFFF || directoryOffset == 0xFFFFFFFF) throw ZipError::unsupported("ZIP64");

  std::vector<Entry> entries;
  entries.reserve(std::min<std::size_t>(count, size / centralHeaderSize));
  std::size_t pos = directoryOffset;
  for (std::size_t i = 0; i < count; ++i) {
    if (pos > size || size - pos < centralHeaderSize || loadLE32(bytes + pos) != centralSignature) {
      throw ZipError::corrupt("central directory");
    }
    const std::uint8_t* record = bytes + pos;
    if (loadLE16(record + 8) & 1) throw ZipError::unsupported("encryption");
    const std::size_t nameLength = loadLE16(record + 28);
    const std::size_t extraLength = loadLE16(record + 30);
    const std::size_t commentLength = loadLE16(record + 32);
    if (nameLength > size - pos - centralHeaderSize) throw ZipError::corrupt("name");
    Entry entry;
    entry.path = decodeUTF8(std::span(record + centralHeaderSize, nameLength));
    entry.method = loadLE16(record + 10);
    entry.crc32 = loadLE32(record + 16);
    entry.compressedSize = loadLE32(record + 20);
    entry.uncompressedSize = loadLE32(record + 24);
    entry.localHeaderOffset = loadLE32(record + 42);
    entries.push_back(std::move(entry));
    pos += centralHeaderSize + nameLength + extraLength + commentLength;
  }
  entries_ = std::move(entries);
}

std::optional<ZipReader::Entry> ZipReader::entry(std::string_view path) const {
  const std::string wanted = canonical(path);
  for (const Entry& candidate : entries_) {
    if (candidate.path == wanted) return candidate;
    if (!isASCII(candidate.path) && canonical(candidate.path) == wanted) return candidate;
  }
  return std::nullopt;
}

ByteBuffer ZipReader::contents(std::string_view of) const {
  const std::optional<Entry> found = entry(of);
  if (!found) throw ZipError::missingEntry(std::string(of));
  return contents(*found);
}

ByteBuffer ZipReader::contents(const Entry& of) const {
  const std::uint8_t* bytes = data_.data();
  const std::size_t size = data_.size();
  if (of.localHeaderOffset < 0 || size < localHeaderSize ||
      static_cast<std::uint64_t>(of.localHeaderOffset) > size - localHeaderSize) {
    throw ZipError::corrupt("local header");
  }
  const std::size_t header = static_cast<std::size_t>(of.localHeaderOffset);
  if (loadLE32(bytes + header) != localSignature) throw ZipError::corrupt("local header");
  const std::size_t start =
      header + localHeaderSize + loadLE16(bytes + header + 26) + loadLE16(bytes + header + 28);
  if (of.compressedSize < 0 || start > size ||
      static_cast<std::uint64_t>(of.compressedSize) > size - start) {
    throw ZipError::corrupt("entry data");
  }
  const std::span<const std::uint8_t> raw(bytes + start,
                                          static_cast<std::size_t>(of.compressedSize));

  ByteBuffer result;
  if (of.method == 0) {
    result.assign(raw.begin(), raw.end());
  } else if (of.method == 8) {
    if (!raw.empty()) {
      // The declared size bounds the output: a stream that inflates past it (a zip bomb) is
      // stopped there instead of growing to whatever it holds.
      const std::size_t declared =
          static_cast<std::size_t>(std::max<std::int64_t>(of.uncompressedSize, 0));
      switch (internal::inflateInto(raw, declared, declared, result)) {
        case internal::InflateOutcome::ok:
          break;
        case internal::InflateOutcome::badData:
          throw ZipError::corrupt("deflate data");
        case internal::InflateOutcome::truncated:
          throw ZipError::corrupt("truncated deflate data");
        case internal::InflateOutcome::unavailable:
          throw ZipError::corrupt("compression unavailable");
        case internal::InflateOutcome::tooLarge:
          throw ZipError::corrupt("size of " + of.path);
      }
    }
  } else {
    throw ZipError::unsupported("compression method " + std::to_string(of.method));
  }
  if (CRC32::checksum(result) != of.crc32) throw ZipError::corrupt("checksum of " + of.path);
  return result;
}

// MARK: writer

std::pair<std::uint16_t, std::uint16_t> ZipWriter::dosTimestamp(
    std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm fields{};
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
  const int dosYear = year < 1980 ? 0 : year - 1980;
  return {static_cast<std::uint16_t>(hour * 2048 + minute * 32 + second / 2),
          static_cast<std::uint16_t>(dosYear * 512 + month * 32 + day)};
}

void ZipWriter::add(std::string_view name, std::span<const std::uint8_t> data, bool compress,
                    std::int64_t align) {
  // Sizes and offsets of 0xFFFFFFFF, and a count of 0xFFFF, read as ZIP64 markers.
  constexpr std::uint64_t sizeLimit = 0xFFFFFFFF;
  if (name.size() > 0xFFFF) throw ZipError::unsupported("name length");
  if (data.size() >= sizeLimit) throw ZipError::unsupported("ZIP64");
  if (count_ + 1 >= 0xFFFF) throw ZipError::unsupported("ZIP64");
  if (align > 65536) throw ZipError::unsupported("alignment");

  const std::uint32_t crc = CRC32::checksum(data);
  std::optional<ByteBuffer> compressed;
  if (compress && data.size() >= 65) {
    try {
      compressed = internal::deflateIfSmaller(data);
    } catch (const ZipError&) {
      // Storing is always possible; a missing encoder only costs space.
    }
  }
  const std::span<const std::uint8_t> payload =
      compressed ? std::span<const std::uint8_t>(*compressed) : data;
  const std::uint16_t method = compressed ? 8 : 0;

  std::size_t pad = 0;
  if (align >= 1) {
    const auto alignment = static_cast<std::size_t>(align);
    const std::size_t base = output_.size() + localHeaderSize + name.size();
    pad = (alignment - base % alignment) % alignment;
    if (pad != 0) {
      while (pad < 4) pad += alignment;
    }
    if (pad > 0xFFFF) throw ZipError::unsupported("alignment");
  }

  const std::size_t offset = output_.size();
  const std::size_t outputAfter = offset + localHeaderSize + name.size() + pad + payload.size();
  const std::size_t centralAfter = central_.size() + centralHeaderSize + name.size();
  // The central directory starts where the output ends, so its offset must stay below the marker.
  if (outputAfter >= sizeLimit || centralAfter >= sizeLimit) {
    throw ZipError::unsupported("ZIP64");
  }
  const auto [time, date] = dosTimestamp(std::chrono::system_clock::now());

  const bool directory = !name.empty() && name.back() == '/';
  std::uint8_t local[localHeaderSize] = {};
  storeLE32(local, localSignature);
  storeLE16(local + 4, 20);
  storeLE16(local + 6, 0x0800);
  storeLE16(local + 8, method);
  storeLE16(local + 10, time);
  storeLE16(local + 12, date);
  storeLE32(local + 14, crc);
  storeLE32(local + 18, static_cast<std::uint32_t>(payload.size()));
  storeLE32(local + 22, static_cast<std::uint32_t>(data.size()));
  storeLE16(local + 26, static_cast<std::uint16_t>(name.size()));
  storeLE16(local + 28, static_cast<std::uint16_t>(pad));

  output_.insert(output_.end(), local, local + localHeaderSize);
  output_.insert(output_.end(), name.begin(), name.end());
  if (pad != 0) {
    std::uint8_t field[4];
    storeLE16(field, 0xA11E);
    storeLE16(field + 2, static_cast<std::uint16_t>(pad - 4));
    output_.insert(output_.end(), field, field + 4);
    output_.insert(output_.end(), pad - 4, 0);
  }
  output_.insert(output_.end(), payload.begin(), payload.end());

  std::uint8_t record[centralHeaderSize] = {};
  storeLE32(record, centralSignature);
  storeLE16(record + 4, 0x031E);
  storeLE16(record + 6, 20);
  storeLE16(record + 8, 0x0800);
  storeLE16(record + 10, method);
  storeLE16(record + 12, time);
  storeLE16(record + 14, date);
  storeLE32(record + 16, crc);
  storeLE32(record + 20, static_cast<std::uint32_t>(payload.size()));
  storeLE32(record + 24, static_cast<std::uint32_t>(data.size()));
  storeLE16(record + 28, static_cast<std::uint16_t>(name.size()));
  storeLE32(record + 38, directory ? 0x41ED0000 : 0x81A40000);
  storeLE32(record + 42, static_cast<std::uint32_t>(offset));
  central_.insert(central_.end(), record, record + centralHeaderSize);
  central_.insert(central_.end(), name.begin(), name.end());
  ++count_;
}

void ZipWriter::addDirectory(std::string_view name) {
  std::string path(name);
  if (path.empty() || path.back() != '/') path += '/';
  add(path, {}, false, 0);
}

ByteBuffer ZipWriter::finish() const {
  ByteBuffer container;
  container.reserve(output_.size() + central_.size() + endRecordSize);
  container.insert(container.end(), output_.begin(), output_.end());
  container.insert(container.end(), central_.begin(), central_.end());
  std::uint8_t end[endRecordSize] = {};
  std::memcpy(end, endSignature, 4);
  storeLE16(end + 8, static_cast<std::uint16_t>(count_));
  storeLE16(end + 10, static_cast<std::uint16_t>(count_));
  storeLE32(end + 12, static_cast<std::uint32_t>(central_.size()));
  storeLE32(end + 16, static_cast<std::uint32_t>(output_.size()));
  container.insert(container.end(), end, end + endRecordSize);
  return container;
}

}  // namespace CorvalinBase
