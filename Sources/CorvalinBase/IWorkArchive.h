// SPDX-License-Identifier: LGPL-2.1-or-later
// iWork documents: recognising which application made a document, and indexing the objects kept
// in its ".iwa" archives.
//
// Two generations exist. The older keeps one XML file ("index.xml", or "index.apxl" for
// presentations) in the document's ZIP container. The current one keeps ".iwa" object archives,
// directly in the container or in a nested container named "Index.zip". An ".iwa" file is a run of
// chunks (a type byte 0, a 24-bit little-endian length, one Snappy block); decompressed and
// concatenated they form a run of archive records, each a varint header length, a header message
// (field 1 the object identifier, fields 2 the payload descriptors: field 1 type, field 3 length)
// and the payloads. The first payload of a record is the object's message.
//
// Every failure is an IWorkPackage::Problem, whose what() is "not an iWork document", "the
// document is locked" or "the document is damaged".
//
// Ownership: each ".iwa" file is decompressed once into one shared buffer; the messages of its
// objects view that buffer, which stays alive as long as any of them (or anything taken from
// them) does. Nothing else is retained from the container.
//
// Memory budget for hostile documents: an ".iwa" entry is extracted (within ZipReader's own bound)
// and decompressed into one buffer of the lengths its chunks declare. When they declare more than
// 8 output bytes per input byte, every chunk is checked before anything is reserved, so the buffer
// is never larger than 8 times the entry's size or than what the chunks really produce (Snappy
// itself refuses a block claiming more than 22 times its size or more than 2^32 - 1 bytes). A
// buffer of 2 MiB or more is mapped from the system, all its pages faulted in at once. Each object
// adds a few dozen bytes beside the buffer it views. A reservation that memory cannot hold ends in
// Problem::damaged (app answers absent); std::bad_alloc never escapes. A failed read of the file
// behind a ZipReader is passed on as std::system_error.
//
// Thread safety: IWorkPackage is stateless and IWorkObjects is immutable once built; both may be
// used from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CorvalinBase/Bytes.h"
#include "CorvalinBase/ProtoMessage.h"
#include "CorvalinBase/ZipArchive.h"

namespace CorvalinBase {

namespace IWorkPackage {

// The error of the iWork code.
class Problem final : public std::runtime_error {
 public:
  enum class Kind {
    notIWork,  // "not an iWork document": the container holds no iWork content
    locked,    // "the document is locked": an entry's path ends in ".iwpv2"
    damaged,   // "the document is damaged": the content cannot be decoded
  };
  static Problem notIWork() { return Problem(Kind::notIWork); }
  static Problem locked() { return Problem(Kind::locked); }
  static Problem damaged() { return Problem(Kind::damaged); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  friend bool operator==(const Problem& a, const Problem& b) noexcept { return a.kind_ == b.kind_; }

 private:
  explicit Problem(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}
  static const char* describe(Kind kind) noexcept;
  Kind kind_;
};

}  // namespace IWorkPackage

// The objects of a current-format document, indexed by identifier.
class IWorkObjects {
 public:
  struct Object {
    std::uint64_t id = 0;    // from the archive record header (field 1), all 64 bits kept
    std::int64_t type = 0;   // the message type, from the record's first payload descriptor
    ProtoMessage message;    // the first payload, viewing the decompressed archive
  };

  // The objects of one ".iwa" file in stream order. A record yields an object only when its header
  // has a varint identifier, its first descriptor a varint type, and its first payload parses as a
  // message; other records are stepped over without error. Descriptors that do not parse are left
  // out together with their payload lengths. An empty file, or one of fewer than 4 bytes, holds no
  // objects; 1 to 3 bytes after the last chunk are ignored.
  // Throws Problem::damaged() when a chunk type is not 0, a chunk runs past the file, a Snappy
  // block is damaged, a record header length is 0, longer than 5 bytes or runs past the stream, a
  // header does not parse, or a payload length is 2^63 or more or runs past the stream.
  [[nodiscard]] static std::vector<Object> parse(std::span<const std::uint8_t> bytes);

  // Decodes every entry of zip whose path ends in ".iwa", in central-directory order; the first
  // object with an identifier wins, across files and within one, later ones are dropped.
  // Throws Problem::damaged() when an entry cannot be extracted or parse fails, and
  // Problem::notIWork() when no object is found at all (none of the entries, or no entry).
  explicit IWorkObjects(const ZipReader& zip);

  // Every indexed object, by ascending identifier (one object per identifier).
  [[nodiscard]] std::span<const Object> byID() const noexcept { return objects_; }
  // The object with that identifier; absent when id is absent or not indexed, so a
  // ProtoMessage::reference result can be passed directly.
  [[nodiscard]] std::optional<Object> operator[](std::optional<std::uint64_t> id) const;
  // Every object of that message type, by ascending identifier.
  [[nodiscard]] std::vector<Object> all(std::int64_t type) const;

 private:
  std::vector<Object> objects_;  // sorted by identifier, no two alike
};

namespace IWorkPackage {

// The application that made a document. Raw values "pages", "numbers", "keynote".
enum class App { pages, numbers, keynote };

[[nodiscard]] std::string_view rawValue(App app) noexcept;
// The App with that exact raw value (case-sensitive), or absent.
[[nodiscard]] std::optional<App> appFromRawValue(std::string_view raw) noexcept;

// What open found: the object index of a current-format document (IWorkObjects), or the bytes of
// an older-format document's "index.xml" / "index.apxl" (ByteBuffer).
using Content = std::variant<IWorkObjects, ByteBuffer>;

// Which application made the document, or absent when it is not recognised. Never fails.
// Older format: an "index.apxl" entry is keynote; an "index.xml" is pages when its first 600 bytes
// contain "<sl:document", numbers when they contain "<ls:document". Current format (not locked):
// the root object (identifier 1, else the first) of "Index/Document.iwa" or "Document.iwa" in
// archiveZip: type 10000 is pages; type 1 is keynote when a file name there contains "Slide",
// numbers otherwise.
[[nodiscard]] std::optional<App> app(const ZipReader& zip);

// Whether any entry's path ends in ".iwpv2".
[[nodiscard]] bool isLocked(const ZipReader& zip);

// The container holding the ".iwa" archives: zip itself when any entry ends in ".iwa", else the
// first entry named "Index.zip" opened as a container; absent when there is none or it cannot be
// extracted or opened.
[[nodiscard]] std::optional<ZipReader> archiveZip(const ZipReader& zip);

// The document's content. An older-format entry wins over everything and is returned as its bytes
// (Problem::damaged() when it cannot be extracted); otherwise throws Problem::locked() when
// isLocked, Problem::notIWork() when archiveZip is absent, and the failures of IWorkObjects.
[[nodiscard]] Content open(const ZipReader& zip);

}  // namespace IWorkPackage

}  // namespace CorvalinBase

// Problems are hashable by their case.
template <>
struct std::hash<CorvalinBase::IWorkPackage::Problem> {
  std::size_t operator()(const CorvalinBase::IWorkPackage::Problem& problem) const noexcept {
    return std::hash<int>()(static_cast<int>(problem.kind()));
  }
};
