#include "CorvalinBase/IWorkArchive.h"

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
    // Every byte is written by the decoder before it is read, so the buffer starts uninitialised.
    std::shared_ptr<std::uint8_t[]> stream =
        std::make_shared_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(total));
    std::size_t at = 0;
    forEachChunk(file, [&](std::span<const std::uint8_t> block) {
      const std::size_t length = Snappy::decompressedLength(block);
      Snappy::decompressInto(block, {stream.get() + at, length});
      at += length;
    });
    const std::uint8_t* data = stream.get();
    return ByteView(std::shared_ptr<const void>(std::move(stream)), data,
                    static_cast<std::size_t>(total));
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

std::vector<IWorkObjects::Object> IWorkObjects::parse(std::span<const std::uint8_t> bytes) {
  std::vector<Object> objects;
  try {
    parseInto(bytes, [&](Object&& object) { objects.push_back(std::move(object)); });
  } catch (const std::bad_alloc&) {
    throw Problem::damaged();
  }
  return objects;
}

namespace {

struct Descriptor {
  std::optional<std::int64_t> type;     // first varint field 1
  std::optional<std::uint64_t> length;  // first varint field 3
};


}  // namespace

template <class Sink>
void IWorkObjects::parseInto(std::span<const std::uint8_t> bytes, Sink&& sink) {
  const ByteView stream = decompressChunks(bytes);
  std::vector<Descriptor> descriptorScratch;
  const std::uint8_t* const data = stream.data();
  const std::size_t size = stream.size();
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
    // One pass over the header checks it and reads the identifier (first varint field 1) and the
    // descriptors (bytes fields 2), each read in one pass too. A descriptor that does not parse
    // is left out together with its payload length.
    std::optional<std::uint64_t> id;
    std::vector<Descriptor>& descriptors = descriptorScratch;
    descriptors.clear();
    const bool wellFormed = ProtoMessage::scanFields(
        {data + pos, static_cast<std::size_t>(headerLength)},
        [&](std::int64_t number, const ProtoMessage::FieldRef& field) {
          if (number == 1 && field.kind == ProtoMessage::Value::Kind::varint && !id) {
            id = field.number;
          }
          if (number != 2 || field.kind != ProtoMessage::Value::Kind::bytes) return;
          Descriptor read;
          const bool parses = ProtoMessage::scanFields(
              field.bytes, [&](std::int64_t n, const ProtoMessage::FieldRef& value) {
                if (value.kind != ProtoMessage::Value::Kind::varint) return;
                if (n == 1 && !read.type) read.type = std::bit_cast<std::int64_t>(value.number);
                if (n == 3 && !read.length) read.length = value.number;
              });
          if (parses) descriptors.push_back(read);
        });
    if (!wellFormed) throw Problem::damaged();
    pos += headerLength;

    for (std::size_t i = 0; i < descriptors.size(); ++i) {
      const std::uint64_t length = descriptors[i].length.value_or(0);
      if (length >= (std::uint64_t{1} << 63) || length > size - pos) throw Problem::damaged();
      if (i == 0 && id && descriptors[0].type) {
        if (auto message = ProtoMessage::parse(*stream.slice(pos, length))) {
          sink(Object{*id, *descriptors[0].type, std::move(*message)});
        }
      }
      pos += length;
    }
  }
}

IWorkObjects::IWorkObjects(const ZipReader& zip) {
  std::vector<Object> objects;
  for (const ZipReader::Entry& entry : zip.entries()) {
    if (!endsWith(entry.path, ".iwa")) continue;
    try {
      const ByteBuffer file = zip.contents(entry);
      parseInto(file, [&](Object&& object) { objects.push_back(std::move(object)); });
    } catch (const ZipError&) {
      throw Problem::damaged();
    } catch (const std::bad_alloc&) {
      throw Problem::damaged();
    }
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
