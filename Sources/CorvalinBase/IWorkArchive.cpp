// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CorvalinBase/IWorkArchive.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>

#include "CorvalinBase/Snappy.h"
#include "CorvalinBase/internal/ByteReader.h"

namespace CorvalinBase {
namespace {

using IWorkPackage::Problem;

bool endsWith(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The text after the final "/", a trailing "/" ignored first.
std::string_view lastComponent(std::string_view path) noexcept {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Up to this many output bytes per input byte, the chunks' declared lengths are reserved as they
// stand; an archive that claims more (Snappy allows up to about 21) has every chunk checked first,
// so a forged length never reserves memory that the chunks cannot fill.
constexpr std::uint64_t trustedRatio = 8;

// Calls visit(block) for the Snappy block of every chunk, in order. Throws Problem::damaged when a
// chunk type is not 0 or a chunk runs past the file.
template <class Visit>
void forEachChunk(std::span<const std::uint8_t> file, Visit&& visit) {
  std::size_t pos = 0;
  while (file.size() - pos >= 4) {
    if (file[pos] != 0) throw Problem::damaged();
    const std::size_t size = file[pos + 1] | (file[pos + 2] << 8) | (file[pos + 3] << 16);
    if (size > file.size() - pos - 4) throw Problem::damaged();
    visit(file.subspan(pos + 4, size));
    pos += 4 + size;
  }
}

// From this size on, a record stream is taken from the system directly rather than the heap.
constexpr std::size_t mappedStreamMinimum = std::size_t{2} << 20;

// A buffer for a record stream, uninitialised: the decoder writes every byte before anything reads
// it, from start to end, right after it is made. A large one is mapped with all its pages faulted
// in by one call, as huge pages where the system allows them: faulting them in one trap per 4 KiB
// page as the decoder first touched them took a fifth of the time to index a large document.
// Both pieces of advice are only advice; where one is refused the pages come on demand. Throws
// std::bad_alloc when the memory cannot be had.
struct StreamBuffer {
  std::shared_ptr<const void> owner;
  std::uint8_t* data;
};
StreamBuffer allocateStream(std::size_t size) {
  if (size < mappedStreamMinimum) {
    std::shared_ptr<std::uint8_t[]> bytes = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    std::uint8_t* const data = bytes.get();
    return {std::move(bytes), data};
  }
  void* const mapping =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  (void)::madvise(mapping, size, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  (void)::madvise(mapping, size, MADV_POPULATE_WRITE);
#endif
  // Should the control block not be had, the deleter still unmaps.
  auto* const data = static_cast<std::uint8_t*>(mapping);
  return {std::shared_ptr<const void>(
              data, [size](const void* bytes) { ::munmap(const_cast<void*>(bytes), size); }),
          data};
}

// Decompresses every chunk into one buffer sized from the chunks' preambles up front, so the record
// stream exists once and never as a second, concatenated copy.
ByteView decompressChunks(std::span<const std::uint8_t> file) {
  try {
    std::uint64_t total = 0;  // each length is bounded by its block's size: the sum cannot wrap
    forEachChunk(file, [&](std::span<const std::uint8_t> block) {
      total += Snappy::decompressedLength(block);
    });
    if (total == 0 || total > trustedRatio * file.size()) {
      // Chunks that declare nothing must still be well-formed blocks.
      forEachChunk(file, [](std::span<const std::uint8_t> block) { Snappy::check(block); });
      if (total == 0) return {};
    }
    if (total > SIZE_MAX) throw Problem::damaged();
    StreamBuffer stream = allocateStream(static_cast<std::size_t>(total));
    std::size_t at = 0;
    forEachChunk(file, [&](std::span<const std::uint8_t> block) {
      const std::size_t length = Snappy::decompressedLength(block);
      Snappy::decompressInto(block, {stream.data + at, length});
      at += length;
    });
    return ByteView(std::move(stream.owner), stream.data, static_cast<std::size_t>(total));
  } catch (const Snappy::Damaged&) {
    throw Problem::damaged();
  } catch (const std::bad_alloc&) {
    // More than the memory can hold: the document cannot be decoded here.
    throw Problem::damaged();
  }
}

}  // namespace

const char* IWorkPackage::Problem::describe(Kind kind) noexcept {
  switch (kind) {
    case Kind::notIWork:
      return "not an iWork document";
    case Kind::locked:
      return "the document is locked";
    case Kind::damaged:
      break;
  }
  return "the document is damaged";
}

namespace {

// What a record offers for an object: the header's identifier and its first payload, as the
// record split reads them.
struct Record {
  std::optional<std::uint64_t> id;   // the header's first varint field 1
  std::optional<std::int64_t> type;  // the first descriptor's first varint field 1
  std::size_t payloadOffset = 0;     // the first descriptor's payload, in the stream
  std::size_t payloadLength = 0;
};

// Splits a decompressed record stream into records, checking every rule that can make the stream
// damaged, and calls onRecord(const Record&) for each record with an identifier and a typed first
// descriptor (only such a record can yield an object). Throws Problem::damaged.
// Each header, and each descriptor in it, is checked and read in one pass; the payload lengths are
// checked against the stream as the descriptors are met (payloads follow the header in descriptor
// order), so nothing is collected per record. A descriptor that does not parse is left out
// together with its payload length.
template <class OnRecord>
void splitRecords(const std::uint8_t* const data, const std::size_t size, OnRecord&& onRecord) {
  using Kind = ProtoMessage::Value::Kind;
  std::size_t pos = 0;
  while (pos < size) {
    // Header length: a varint of at most 5 bytes.
    std::uint64_t headerLength = 0;
    for (int i = 0;; ++i) {
      if (pos == size) throw Problem::damaged();
      const std::uint8_t byte = data[pos++];
      headerLength |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) break;
      if (i == 4) throw Problem::damaged();
    }
    if (headerLength == 0 || headerLength > size - pos) throw Problem::damaged();
    const std::size_t headerEnd = pos + static_cast<std::size_t>(headerLength);
    Record record;
    std::size_t descriptors = 0;
    std::size_t payloads = 0;  // the lengths of the payloads so far; never past the stream
    bool payloadPastStream = false;
    const bool wellFormed = ProtoMessage::scanFields(
        {data + pos, static_cast<std::size_t>(headerLength)},
        [&](std::int64_t number, const ProtoMessage::FieldRef& field) {
          if (number == 1 && field.kind == Kind::varint && !record.id) record.id = field.number;
          if (number != 2 || field.kind != Kind::bytes) return;
          std::optional<std::int64_t> type;
          std::optional<std::uint64_t> length;
          const bool parses = ProtoMessage::scanFields(
              field.bytes, [&](std::int64_t n, const ProtoMessage::FieldRef& value) {
                if (value.kind != Kind::varint) return;
                if (n == 1 && !type) type = std::bit_cast<std::int64_t>(value.number);
                if (n == 3 && !length) length = value.number;
              });
          if (!parses) return;
          const std::uint64_t payload = length.value_or(0);
          if (payload >= (std::uint64_t{1} << 63) || payload > size - headerEnd - payloads) {
            payloadPastStream = true;
            return;
          }
          if (descriptors++ == 0) {
            record.type = type;
            record.payloadOffset = headerEnd + payloads;
            record.payloadLength = static_cast<std::size_t>(payload);
          }
          payloads += static_cast<std::size_t>(payload);
        });
    if (!wellFormed || payloadPastStream) throw Problem::damaged();
    if (record.id && record.type) onRecord(record);
    pos = headerEnd + payloads;
  }
}

// The object of a record whose first payload parses as a message.
std::optional<IWorkObjects::Object> objectOf(const ByteView& stream, const Record& record) {
  auto message = ProtoMessage::parse(*stream.slice(record.payloadOffset, record.payloadLength));
  if (!message) return std::nullopt;
  return IWorkObjects::Object{*record.id, *record.type, std::move(*message)};
}

}  // namespace

std::vector<IWorkObjects::Object> IWorkObjects::parse(std::span<const std::uint8_t> bytes) {
  std::vector<Object> objects;
  try {
    const ByteView stream = decompressChunks(bytes);
    splitRecords(stream.data(), stream.size(), [&](const Record& record) {
      if (auto object = objectOf(stream, record)) objects.push_back(std::move(*object));
    });
  } catch (const std::bad_alloc&) {
    throw Problem::damaged();
  }
  return objects;
}

IWorkObjects::IWorkObjects(const ZipReader& zip) {
  // Each file's records are split right after it is decoded, while its stream is still in the
  // cache; decoding every file first and splitting afterwards (to size the list once) measured
  // slower than letting the list grow.
  std::vector<Object> objects;
  try {
    for (const ZipReader::Entry& entry : zip.entries()) {
      if (!endsWith(entry.path, ".iwa")) continue;
      const ByteView stream = decompressChunks(zip.contents(entry));
      splitRecords(stream.data(), stream.size(), [&](const Record& record) {
        if (auto object = objectOf(stream, record)) objects.push_back(std::move(*object));
      });
    }
  } catch (const ZipError&) {
    throw Problem::damaged();
  } catch (const std::bad_alloc&) {
    throw Problem::damaged();
  }
  if (objects.empty()) throw Problem::notIWork();
  // A sorted list instead of a hash map: no allocation per object, and lookups and all(type:)
  // come out in identifier order. Archives mostly list identifiers in ascending order already.
  // The sort is stable, so among equal identifiers the first one met (in entry order, then
  // stream order) stays first and is the one kept.
  const auto byIdentifier = [](const Object& a, const Object& b) { return a.id < b.id; };
  if (!std::is_sorted(objects.begin(), objects.end(), byIdentifier)) {
    std::stable_sort(objects.begin(), objects.end(), byIdentifier);
  }
  objects.erase(std::unique(objects.begin(), objects.end(),
                            [](const Object& a, const Object& b) { return a.id == b.id; }),
                objects.end());
  objects_ = std::move(objects);
}

std::optional<IWorkObjects::Object> IWorkObjects::operator[](std::optional<std::uint64_t> id) const {
  if (!id) return std::nullopt;
  const auto found = std::lower_bound(objects_.begin(), objects_.end(), *id,
                                      [](const Object& object, std::uint64_t value) {
                                        return object.id < value;
                                      });
  if (found == objects_.end() || found->id != *id) return std::nullopt;
  return *found;
}

std::vector<IWorkObjects::Object> IWorkObjects::all(std::int64_t type) const {
  std::vector<Object> out;
  for (const Object& object : objects_) {
    if (object.type == type) out.push_back(object);
  }
  return out;
}

namespace IWorkPackage {
namespace {

constexpr std::pair<App, std::string_view> appNames[] = {
    {App::pages, "pages"},
    {App::numbers, "numbers"},
    {App::keynote, "keynote"},
};

const ZipReader::Entry* olderFormatEntry(const ZipReader& zip) {
  for (const ZipReader::Entry& entry : zip.entries()) {
    const auto name = lastComponent(entry.path);
    if (name == "index.xml" || name == "index.apxl") return &entry;
  }
  return nullptr;
}

std::optional<App> currentFormatApp(const ZipReader& zip) {
  if (isLocked(zip)) return std::nullopt;
  const auto archive = archiveZip(zip);
  if (!archive) return std::nullopt;
  const ZipReader::Entry* document = nullptr;
  for (const ZipReader::Entry& entry : archive->entries()) {
    if (endsWith(entry.path, "Index/Document.iwa") || entry.path == "Document.iwa") {
      document = &entry;
      break;
    }
  }
  if (!document) return std::nullopt;
  std::vector<IWorkObjects::Object> objects;
  try {
    objects = IWorkObjects::parse(archive->contents(*document));
  } catch (const ZipError&) {
    return std::nullopt;
  } catch (const Problem&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (objects.empty()) return std::nullopt;
  const auto withID1 = std::find_if(objects.begin(), objects.end(),
                                    [](const IWorkObjects::Object& o) { return o.id == 1; });
  const IWorkObjects::Object& root = withID1 != objects.end() ? *withID1 : objects.front();
  if (root.type == 10000) return App::pages;
  if (root.type != 1) return std::nullopt;
  for (const ZipReader::Entry& entry : archive->entries()) {
    if (lastComponent(entry.path).find("Slide") != std::string_view::npos) return App::keynote;
  }
  return App::numbers;
}

}  // namespace

std::string_view rawValue(App app) noexcept {
  for (const auto& [value, name] : appNames) {
    if (value == app) return name;
  }
  return {};
}

std::optional<App> appFromRawValue(std::string_view raw) noexcept {
  for (const auto& [value, name] : appNames) {
    if (name == raw) return value;
  }
  return std::nullopt;
}

bool isLocked(const ZipReader& zip) {
  return std::any_of(zip.entries().begin(), zip.entries().end(),
                     [](const ZipReader::Entry& entry) { return endsWith(entry.path, ".iwpv2"); });
}

std::optional<ZipReader> archiveZip(const ZipReader& zip) {
  for (const ZipReader::Entry& entry : zip.entries()) {
    if (endsWith(entry.path, ".iwa")) return zip;
  }
  for (const ZipReader::Entry& entry : zip.entries()) {
    if (lastComponent(entry.path) != "Index.zip") continue;
    try {
      return ZipReader(zip.contents(entry));
    } catch (const ZipError&) {
      return std::nullopt;
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<App> app(const ZipReader& zip) {
  const ZipReader::Entry* older = olderFormatEntry(zip);
  if (!older) return currentFormatApp(zip);
  if (endsWith(older->path, ".apxl")) return App::keynote;
  ByteBuffer xml;
  try {
    xml = zip.contents(*older);
  } catch (const ZipError&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  const std::string head =
      decodeUTF8(std::span<const std::uint8_t>(xml).first(std::min<std::size_t>(xml.size(), 600)));
  if (head.find("<sl:document") != std::string::npos) return App::pages;
  if (head.find("<ls:document") != std::string::npos) return App::numbers;
  return std::nullopt;
}

Content open(const ZipReader& zip) {
  if (const ZipReader::Entry* older = olderFormatEntry(zip)) {
    try {
      return zip.contents(*older);
    } catch (const ZipError&) {
      throw Problem::damaged();
    } catch (const std::bad_alloc&) {
      throw Problem::damaged();
    }
  }
  if (isLocked(zip)) throw Problem::locked();
  const auto archive = archiveZip(zip);
  if (!archive) throw Problem::notIWork();
  return IWorkObjects(*archive);
}

}  // namespace IWorkPackage
}  // namespace CorvalinBase
