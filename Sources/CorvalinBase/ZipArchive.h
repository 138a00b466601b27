// SPDX-License-Identifier: LGPL-2.1-or-later
// ZIP containers: raw DEFLATE, the ZIP CRC-32, a reader and a writer.
//
// The subset of the PKWARE format that office-document packages use: one disk, no ZIP64, no
// encryption, entries stored (method 0) or deflated (method 8), UTF-8 names.
//
// Every failure of this component is a ZipError, whose what() is a fixed English phrase:
// "unsupported ZIP feature: <detail>", "damaged ZIP container: <detail>",
// "“<path>” is missing from the container" or "not a ZIP container". Reading a file or writing
// one also passes the file system's failure on unchanged as std::system_error.
//
// Ownership: a ZipReader shares its source (a file kept open, or bytes in memory); every buffer
// returned by Deflate, ZipReader::contents and ZipWriter::finish is a fresh ByteBuffer owned by the
// caller. A ZipWriter that writes to a file borrows the FileHandle, which must outlive it.
//
// Memory budget for hostile containers. An entry's content is its whole inflated stream, checked
// by its CRC-32 alone; its declared uncompressed size is only a hint. The reader therefore never
// reserves more than it is sure to fill: opening reads the end record's window (at most 65,557
// bytes) and the central directory through one 128 KiB window, and keeps the entry list (at most
// the central directory's own size plus 65,535 records); contents() reserves at most the smallest
// of the declared size, the deflate format's greatest expansion of the compressed bytes
// (1,032 : 1) and 64 MiB, and grows only as output is produced; extract() holds about 0.5 MiB of
// scratch per thread whatever the entry's size, and so does each live Extraction. An entry whose
// compressed and declared sizes are both at most 4 MiB is decoded whole into a buffer of at most
// 4 MiB instead; those buffers come from a pool of at most 16 MiB per thread, beyond which entries
// are streamed, and an entry that does not fit the buffer its declared size picked is streamed
// from the start. Inflating is bounded by deflate's own ratio; a caller that must bound it further
// uses extract() and stops, or Deflate::inflate's limit.
//
// Thread safety: Deflate and CRC32 keep no shared mutable state (each thread keeps its own engine
// state and scratch) and may be called from any thread at once. A ZipReader is immutable: any
// number of threads may extract from one reader. A ZipWriter is a plain value used by one thread
// at a time; ZipWriter::prepare may run on any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvalinBase/Bytes.h"
#include "CorvalinBase/FileSource.h"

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
// output is never cut to it or compared with it. limit, when given, is the most output accepted.
// Throws ZipError::corrupt("deflate data") on malformed input,
// ZipError::corrupt("truncated deflate data") when the input ends before the end of the stream,
// ZipError::corrupt("compression unavailable") when no decoder can be set up, and
// ZipError::unsupported("output past the limit") when the stream holds more than limit bytes.
[[nodiscard]] ByteBuffer inflate(std::span<const std::uint8_t> data,
                                 std::optional<std::size_t> expectedSize = std::nullopt,
                                 std::optional<std::size_t> limit = std::nullopt);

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

// The checksum of earlier bytes (whose checksum is crc; 0 for none) followed by data.
[[nodiscard]] std::uint32_t update(std::uint32_t crc, std::span<const std::uint8_t> data) noexcept;

}  // namespace CRC32

// A ZIP container read in place: the end record and the central directory when opened, each
// entry's bytes only when asked for. Immutable.
class ZipReader {
 public:
  // One central-directory record. Sizes and checksum always come from the central directory, so
  // entries written with a data descriptor read correctly.
  struct Entry {
    std::string path;  // the name as UTF-8, ill-formed sequences replaced by U+FFFD
    std::uint16_t method = 0;
    std::int64_t compressedSize = 0;
    std::int64_t uncompressedSize = 0;  // a hint: the content is the whole inflated stream
    std::uint32_t crc32 = 0;
    std::int64_t localHeaderOffset = 0;

    [[nodiscard]] bool isDirectory() const noexcept { return !path.empty() && path.back() == '/'; }
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Receives an entry's bytes in order, piece by piece; a piece is valid only during the call.
  using Sink = std::function<void(std::span<const std::uint8_t>)>;

  // Parses the central directory of the container. Throws
  // ZipError::notAZip() when the bytes are shorter than 22 or hold no end record in their last
  // 65,557 bytes; ZipError::unsupported("ZIP64") when the end record holds a ZIP64 sentinel;
  // ZipError::corrupt("central directory") when a record runs past the end or lacks its signature;
  // ZipError::unsupported("encryption") when any record is encrypted;
  // ZipError::corrupt("name") when a record's name runs past the end.
  explicit ZipReader(ByteView data);
  explicit ZipReader(ByteBuffer data);

  // Opens the file (FileSource::open: a FIFO, socket, device or folder is refused at once) and
  // reads only its end record and central directory; entries are read when asked for, with pread,
  // so a file truncated underneath the reader gives ZipError::corrupt("entry data"), never a
  // signal. Failures to open or read are thrown as std::system_error with the errno; the
  // container's own failures as ZipReader(ByteView).
  explicit ZipReader(const std::filesystem::path& url);
  explicit ZipReader(std::shared_ptr<const FileSource> source);

  // The whole container. For a reader made from bytes, those bytes (no copy); for a reader of a
  // file, the file read now in full (a fresh buffer each call: ask only when the whole is wanted).
  // Throws as FileSource::readAt, and ZipError::corrupt("truncated file") when the file has
  // shrunk since it was opened.
  [[nodiscard]] ByteView data() const;
  // Where the container's bytes come from.
  [[nodiscard]] const std::shared_ptr<const FileSource>& source() const noexcept {
    return source_;
  }
  // In central-directory order; several entries may share a path. On a temporary reader the list
  // is moved out, so `for (auto& e : ZipReader(bytes).entries())` does not dangle.
  [[nodiscard]] const std::vector<Entry>& entries() const& noexcept { return entries_; }
  [[nodiscard]] std::vector<Entry> entries() && noexcept { return std::move(entries_); }

  // The first entry whose path is canonically equivalent to path (a precomposed and a decomposed
  // form match; otherwise exact and case-sensitive), or nothing.
  [[nodiscard]] std::optional<Entry> entry(std::string_view path) const;

  // The entry's whole uncompressed content, checked against its CRC-32. Throws
  // ZipError::corrupt("local header") when the local header runs past the end or lacks its
  // signature; ZipError::corrupt("entry data") when the data runs past the end (or the file has
  // shrunk underneath the reader); ZipError::unsupported("compression method <n>") for a method
  // other than 0 and 8; the inflate failures of Deflate::inflate;
  // ZipError::corrupt("checksum of <path>") on a CRC-32 mismatch. Its length is not compared with
  // the declared uncompressed size.
  [[nodiscard]] ByteBuffer contents(const Entry& of) const;
  // entry(of), then its contents; throws ZipError::missingEntry(of) when no entry matches.
  [[nodiscard]] ByteBuffer contents(std::string_view of) const;

  // The entry's content handed to `to` as it is decoded, in memory independent of its size, then
  // checked against its CRC-32: the same failures as contents(), but a checksum failure (and a
  // stream that fails part-way) comes after some or all of the bytes have been handed on, so the
  // caller treats what it received as unverified until extract returns. Exceptions thrown by `to`
  // pass through.
  void extract(const Entry& of, const Sink& to) const;
  // entry(of), then extract; throws ZipError::missingEntry(of) when no entry matches.
  void extract(std::string_view of, const Sink& to) const;

  // extract() turned inside out: an entry's content pulled piece by piece, for a caller that
  // advances several entries in turn on one thread (checking many entries at once). It holds one
  // of the thread's scratch sets (about 0.5 MiB) or whole-entry buffers (see the memory budget
  // above) from construction to destruction, so it is made, used and destroyed on one thread; it
  // keeps the reader's source alive.
  class Extraction {
   public:
    // Finds the entry's data: throws as contents() does for the local header, the data's extent
    // and the method. pieceLimit caps each piece (1 byte to 256 KiB).
    Extraction(const ZipReader& reader, const Entry& of, std::size_t pieceLimit = 256 * 1024);
    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;
    ~Extraction();
    // The next piece of the content, valid until the next call; an empty span once the whole
    // content has been handed on and has matched its CRC-32 (and from then on). Throws the
    // failures of extract(), the checksum's on the call after the last piece; after a throw the
    // extraction is over and throws nothing more.
    [[nodiscard]] std::span<const std::uint8_t> next();

   private:
    struct State;
    std::unique_ptr<State> state_;
  };

 private:
  std::uint64_t locate(const Entry& of) const;
  std::shared_ptr<const FileSource> source_;
  std::vector<Entry> entries_;
};

// Builds a ZIP container entry by entry, in memory (finish() returns it) or straight into an open
// file (close() ends it), in memory independent of the container's size. Entries appear in the
// order added; nothing stops two entries from sharing a name. Every name is flagged UTF-8; no data
// descriptors, and no extra field in the central directory but the extended timestamp of an entry
// given its own modification time (see Modified).
//
// Method choice: with compress, data of 65 bytes or more is deflated and kept so only when
// strictly shorter; data longer than a first block (128 KiB) whose first block does not save
// about 3 % is stored at once without compressing the rest (JPEG, MP4, ZIP in ZIP).
//
// Limits: whatever would make a container that cannot be read back is refused before the writer
// changes, with ZipError::unsupported: "name length" (a name over 65,535 bytes), "ZIP64" (entry
// data, a local header offset or the central directory at or past 4 GiB, or a 65,535th entry,
// whose count would read as the ZIP64 sentinel), "alignment" (above 65,536, or padding that does
// not fit the extra field), "timestamp" (a clock reading after 2107). An entry streamed from a
// file whose compressed form turns out to pass 4 GiB fails with "ZIP64" after part of it has been
// written: the container is then unusable, which a durable write discards.
class ZipWriter {
 public:
  // An entry's data made ready for writing: checksummed and compressed or not. Made by prepare on
  // any thread, ahead of add.
  struct Prepared {
    ByteView payload;  // what follows the local header
    std::uint64_t size = 0;  // uncompressed
    std::uint32_t crc32 = 0;
    std::uint16_t method = 0;
  };

  // Whether data whose first block (its first 128 KiB, or less) is this saves enough when
  // compressed to be worth compressing whole. Thread-safe.
  [[nodiscard]] static bool worthCompressing(std::span<const std::uint8_t> firstBlock);
  // How much of an entry worthCompressing looks at.
  static constexpr std::size_t firstBlockSize = 128 * 1024;

  // In memory.
  ZipWriter() = default;
  // Straight into file, from its current position on: local headers and data as entries are
  // added, the central directory at close(). Write failures are std::system_error
  // ("write failed for <what>").
  explicit ZipWriter(FileHandle& file, std::string what = "ZIP container");

  // The method choice above applied to data, and its CRC-32. The payload shares data when stored.
  // Throws nothing but std::bad_alloc.
  [[nodiscard]] static Prepared prepare(ByteView data, bool compress);

  // Appends an entry stamped with the current time, with the method choice above. With
  // align >= 2, an extra field 0xA11E in the local header makes the entry's data start at a
  // multiple of align. A name ending in "/" gets directory attributes.
  //
  // permissions, here and below: the Unix permission bits (rwx for owner, group and others; other
  // bits are dropped) kept in the entry's external attributes beside its type, as Unix zip tools
  // do, so that unzip recreates an executable file as executable. None: 0644 for a file, 0755 for
  // a folder.
  void add(std::string_view name, std::span<const std::uint8_t> data, bool compress = true,
           std::int64_t align = 0, std::optional<std::uint32_t> permissions = std::nullopt);
  // modified, here and below: the time the entry keeps. None: the moment it is added, as add
  // always does. A time (a file's own, which ZipTree keeps for every entry it writes) is written
  // as zip -r writes it: in the DOS time and date of both headers, in the local time zone at
  // two-second resolution (an odd second rounded up, as zip rounds it), a moment before 1980 or
  // after 2107 clamped to the first or last one the fields can hold; and in an extended-timestamp extra field (0x5455 "UT": flags 1, then the
  // modification time in 32-bit Unix seconds) in both headers, which unzip and zipinfo read to
  // the second. A time outside 1970–2038, which not every reader takes in 32 bits, keeps its
  // DOS fields only.
  using Modified = std::optional<std::chrono::system_clock::time_point>;

  // Appends an entry prepared ahead.
  void addPrepared(std::string_view name, const Prepared& entry, std::int64_t align = 0,
                   std::optional<std::uint32_t> permissions = std::nullopt,
                   Modified modified = std::nullopt);
  // Appends the content of a file, read in blocks: held whole only up to 16 MiB, streamed beyond
  // (through zlib when its first block compresses), so memory stays bounded whatever its size. A
  // file that shrinks while it is read is written as far as it goes. Read failures are
  // std::system_error.
  void addFile(std::string_view name, const FileSource& source, bool compress = true,
               std::int64_t align = 0, std::optional<std::uint32_t> permissions = std::nullopt,
               Modified modified = std::nullopt);

  // Appends a symbolic link: a stored entry whose content is the link's text, with the Unix mode
  // 0120777 in its external attributes, which unzip and Python's zipfile recreate as a link.
  void addLink(std::string_view name, std::string_view target, Modified modified = std::nullopt);

  // Appends a stored, empty entry whose name ends in "/" (appended when missing).
  void addDirectory(std::string_view name,
                    std::optional<std::uint32_t> permissions = std::nullopt,
                    Modified modified = std::nullopt);

  // The container of an in-memory writer: local headers and data, central directory, end record.
  // Does not change the writer; later calls include later entries. Throws std::logic_error on a
  // writer that writes to a file.
  [[nodiscard]] ByteBuffer finish() const;

  // Ends a writer that writes to a file: writes the central directory and the end record, and
  // returns the container's size. On an in-memory writer, returns the size finish() would have.
  std::uint64_t close();

  // The number of entries added.
  [[nodiscard]] std::size_t count() const noexcept { return count_; }

  // (DOS time, DOS date) of a moment in the local time zone: two-second resolution, years before
  // 1980 written as 1980. Throws ZipError::unsupported("timestamp") after 2107.
  [[nodiscard]] static std::pair<std::uint16_t, std::uint16_t> dosTimestamp(
      std::chrono::system_clock::time_point time);

 private:
  struct Header;
  static void stamp(Header& header, const Modified& modified);
  std::uint64_t begin(const Header& header, std::string_view name, std::int64_t align);
  void emit(std::span<const std::uint8_t> bytes);
  void patch(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  void record(const Header& header, std::string_view name, std::uint64_t offset);

  FileHandle* file_ = nullptr;
  std::string what_;
  std::uint64_t base_ = 0;     // the file's position when the writer started
  std::uint64_t written_ = 0;  // bytes of local headers and data so far
  ByteBuffer output_;          // those bytes, for an in-memory writer
  ByteBuffer central_;
  std::size_t count_ = 0;
};

}  // namespace CorvalinBase
