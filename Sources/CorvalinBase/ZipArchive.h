// ZIP containers: raw DEFLATE, the ZIP CRC-32, a reader and a writer.
//
// The subset of the PKWARE format that office-document packages use: one disk, no ZIP64, no
// encryption, entries stored (method 0) or deflated (method 8), UTF-8 names.
//
// Every failure of this component is a ZipError, whose what() is a fixed English phrase:
// "unsupported ZIP feature: <detail>", "damaged ZIP container: <detail>",
// "“<path>” is missing from the container" or "not a ZIP container". Opening a reader from a file
// also passes the file system's failure on unchanged as std::system_error.
//
// Ownership: a ZipReader shares its container bytes (a ByteView); every buffer returned by
// Deflate, ZipReader::contents and ZipWriter::finish is a fresh ByteBuffer owned by the caller.
//
// Memory bound for hostile containers: an entry is inflated into at most its declared
// uncompressed size (a 32-bit field, checked against the deflate format's greatest expansion of
// its compressed bytes before anything is reserved); a stream that would produce more is refused
// as damaged instead of growing. A caller that must bound memory further checks
// Entry::uncompressedSize before asking for the contents.
//
// Thread safety: Deflate and CRC32 keep no shared mutable state (each thread keeps its own engine
// state) and may be called from any thread at once. A ZipReader is immutable: any number of threads
// may extract from one reader. A ZipWriter is a plain value used by one thread at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvalinBase/Bytes.h"

namespace CorvalinBase {

// The error of every ZIP operation. Equal when the case and the payload are equal.
class ZipError final : public std::runtime_error {
 public:
  enum class Kind { unsupported, corrupt, missingEntry, notAZip };

  // "unsupported ZIP feature: " + detail
  static ZipError unsupported(std::string detail) { return {Kind::unsupported, std::move(detail)}; }
  // "damaged ZIP container: " + detail
  static ZipError corrupt(std::string detail) { return {Kind::corrupt, std::move(detail)}; }
  // "“" + path + "” is missing from the container"
  static ZipError missingEntry(std::string path) { return {Kind::missingEntry, std::move(path)}; }
  // "not a ZIP container"
  static ZipError notAZip() { return {Kind::notAZip, std::string()}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The detail text, or the path of missingEntry; empty for notAZip.
  [[nodiscard]] const std::string& payload() const noexcept { return payload_; }
  [[nodiscard]] std::string description() const { return what(); }

  friend bool operator==(const ZipError& a, const ZipError& b) noexcept {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  ZipError(Kind kind, std::string payload)
      : std::runtime_error(describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}
  static std::string describe(Kind kind, const std::string& payload);

  Kind kind_;
  std::string payload_;
};

namespace Deflate {

// Decompresses a raw DEFLATE stream (RFC 1951, no zlib or gzip wrapper); bytes after the end of
// the stream are ignored. An empty input gives an empty output.
// expectedSize only reserves capacity (capped, so a forged size reserves nothing absurd); the
// output is never cut to it or compared with it.
// Throws ZipError::corrupt("deflate data") on malformed input,
// ZipError::corrupt("truncated deflate data") when the input ends before the end of the stream,
// and ZipError::corrupt("compression unavailable") when no decoder can be set up.
[[nodiscard]] ByteBuffer inflate(std::span<const std::uint8_t> data,
                                 std::optional<std::size_t> expectedSize = std::nullopt);

// Compresses into a raw DEFLATE stream; an empty input gives the short stream that encodes
// nothing. Throws ZipError::corrupt("compression unavailable") when no encoder can be set up.
[[nodiscard]] ByteBuffer deflate(std::span<const std::uint8_t> data);

}  // namespace Deflate

namespace CRC32 {

namespace detail {
constexpr std::array<std::uint32_t, 256> makeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
}  // namespace detail

// The byte-at-a-time lookup table of the reflected polynomial 0xEDB88320.
inline constexpr std::array<std::uint32_t, 256> table = detail::makeTable();

// The CRC-32 of ZIP (ISO-HDLC: reflected 0xEDB88320, initial value and final XOR all ones).
// The empty input gives 0; "123456789" gives 0xCBF43926. Never fails.
[[nodiscard]] std::uint32_t checksum(std::span<const std::uint8_t> data) noexcept;

}  // namespace CRC32

// A ZIP container held whole in memory, with its central directory parsed. Immutable.
class ZipReader {
 public:
  // One central-directory record. Sizes and checksum always come from the central directory, so
  // entries written with a data descriptor read correctly.
  struct Entry {
    std::string path;  // the name as UTF-8, ill-formed sequences replaced by U+FFFD
    std::uint16_t method = 0;
    std::int64_t compressedSize = 0;
    std::int64_t uncompressedSize = 0;
    std::uint32_t crc32 = 0;
    std::int64_t localHeaderOffset = 0;

    [[nodiscard]] bool isDirectory() const noexcept { return !path.empty() && path.back() == '/'; }
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Parses the central directory of the container. Throws
  // ZipError::notAZip() when the bytes are shorter than 22 or hold no end record in their last
  // 65,557 bytes; ZipError::unsupported("ZIP64") when the end record holds a ZIP64 sentinel;
  // ZipError::corrupt("central directory") when a record runs past the end or lacks its signature;
  // ZipError::unsupported("encryption") when any record is encrypted;
  // ZipError::corrupt("name") when a record's name runs past the end.
  explicit ZipReader(ByteView data);
  explicit ZipReader(ByteBuffer data);

  // Reads the whole file (a plain read, never a mapping: a mapped file that another process
  // truncates would fault), then as ZipReader(ByteView). A failure to read the file is thrown as
  // std::system_error with the errno.
  explicit ZipReader(const std::filesystem::path& url);

  [[nodiscard]] const ByteView& data() const& noexcept { return data_; }
  [[nodiscard]] ByteView data() && noexcept { return std::move(data_); }
  // In central-directory order; several entries may share a path. On a temporary reader the list
  // is moved out, so `for (auto& e : ZipReader(bytes).entries())` does not dangle.
  [[nodiscard]] const std::vector<Entry>& entries() const& noexcept { return entries_; }
  [[nodiscard]] std::vector<Entry> entries() && noexcept { return std::move(entries_); }

  // The first entry whose path is canonically equivalent to path (a precomposed and a decomposed
  // form match; otherwise exact and case-sensitive), or nothing.
  [[nodiscard]] std::optional<Entry> entry(std::string_view path) const;

  // The entry's uncompressed bytes, checked against its CRC-32. Throws
  // ZipError::corrupt("local header") when the local header runs past the end or lacks its
  // signature; ZipError::corrupt("entry data") when the data runs past the end;
  // ZipError::unsupported("compression method <n>") for a method other than 0 and 8;
  // the inflate failures of Deflate::inflate; ZipError::corrupt("size of <path>") when the data
  // inflates to more than the entry's declared uncompressed size;
  // ZipError::corrupt("checksum of <path>") on a CRC-32 mismatch.
  [[nodiscard]] ByteBuffer contents(const Entry& of) const;
  // entry(of), then its contents; throws ZipError::missingEntry(of) when no entry matches.
  [[nodiscard]] ByteBuffer contents(std::string_view of) const;

 private:
  ByteView data_;
  std::vector<Entry> entries_;
};

// Builds a ZIP container in memory, entry by entry. Entries appear in the order added; nothing
// stops two entries from sharing a name. Every name is flagged UTF-8; no data descriptors, no
// extra fields in the central directory.
//
// Limits: whatever would make a container that cannot be read back is refused before the writer
// changes, with ZipError::unsupported: "name length" (a name over 65,535 bytes), "ZIP64" (entry
// data, a local header offset or the central directory at or past 4 GiB, or a 65,535th entry,
// whose count would read as the ZIP64 sentinel), "alignment" (above 65,536, or padding that does
// not fit the extra field), "timestamp" (a clock reading after 2107).
class ZipWriter {
 public:
  ZipWriter() = default;

  // Appends an entry stamped with the current time. With compress, data of 65 bytes or more is
  // deflated and kept so only when strictly shorter; otherwise it is stored. With align >= 2, an
  // extra field 0xA11E in the local header makes the entry's data start at a multiple of align.
  // A name ending in "/" gets directory attributes.
  void add(std::string_view name, std::span<const std::uint8_t> data, bool compress = true,
           std::int64_t align = 0);

  // Appends a stored, empty entry whose name ends in "/" (appended when missing).
  void addDirectory(std::string_view name);

  // The container: local headers and data, central directory, end record. Does not change the
  // writer; later calls include later entries.
  [[nodiscard]] ByteBuffer finish() const;

  // The number of entries added.
  [[nodiscard]] std::size_t count() const noexcept { return count_; }

  // (DOS time, DOS date) of a moment in the local time zone: two-second resolution, years before
  // 1980 written as 1980. Throws ZipError::unsupported("timestamp") after 2107.
  [[nodiscard]] static std::pair<std::uint16_t, std::uint16_t> dosTimestamp(
      std::chrono::system_clock::time_point time);

 private:
  ByteBuffer output_;
  ByteBuffer central_;
  std::size_t count_ = 0;
};

}  // namespace CorvalinBase
