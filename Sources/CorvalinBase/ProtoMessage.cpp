#include "CorvalinBase/ProtoMessage.h"

#include <bit>
#include <cstring>

#include "CorvalinBase/internal/ByteReader.h"

namespace CorvalinBase {
namespace {

using Kind = ProtoMessage::Value::Kind;

// A field varint: at most 10 bytes; of the tenth only the lowest bit lands (bit 63), and a tenth
// byte that announces an eleventh is malformed. False when truncated or malformed.
inline bool readVarint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) noexcept {
  if (p < end && *p < 0x80) {
    out = *p++;
    return true;
  }
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (p == end) return false;
    const std::uint8_t byte = *p++;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      out = value;
      return true;
    }
  }
  if (p == end) return false;
  const std::uint8_t last = *p++;
  if (last & 0x80) return false;
  out = value | (static_cast<std::uint64_t>(last & 1) << 63);
  return true;
}

// A packed-list varint: never refused. A value cut off by the end keeps the bits read so far; after
// ten bytes the value ends even if the tenth is continued, and the next byte starts a new one.
inline std::uint64_t readLenientVarint(const std::uint8_t*& p, const std::uint8_t* end) noexcept {
  std::uint64_t value = 0;
  for (int i = 0; i < 10 && p < end; ++i) {
    const std::uint8_t byte = *p++;
    if (i == 9) {
      value |= static_cast<std::uint64_t>(byte & 1) << 63;
      break;
    }
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

}  // namespace

std::optional<ProtoMessage> ProtoMessage::parse(ByteView bytes) {
  // Fields are gathered in a per-thread scratch list and copied out at their final count: one
  // allocation per message instead of a growing vector's several. Parsing never re-enters itself.
  thread_local std::vector<Entry> scratch;
  scratch.clear();
  const std::uint8_t* const start = bytes.data();
  const std::uint8_t* const end = start + bytes.size();
  const std::uint8_t* p = start;
  while (p < end) {
    std::uint64_t tag;
    if (!readVarint(p, end, tag)) return std::nullopt;
    if (tag < 8 || tag > 0xFFFFFFFFu) return std::nullopt;
    Entry entry{static_cast<std::uint32_t>(tag >> 3), Kind::varint, 0, 0};
    switch (tag & 7) {
      case 0:
        if (!readVarint(p, end, entry.payload)) return std::nullopt;
        break;
      case 1:
        if (end - p < 8) return std::nullopt;
        entry.kind = Kind::fixed64;
        entry.payload = internal::loadLE64(p);
        p += 8;
        break;
      case 2: {
        std::uint64_t length;
        if (!readVarint(p, end, length)) return std::nullopt;
        if (length > static_cast<std::uint64_t>(end - p)) return std::nullopt;
        entry.kind = Kind::bytes;
        entry.payload = static_cast<std::uint64_t>(p - start);
        entry.length = length;
        p += length;
        break;
      }
      case 5:
        if (end - p < 4) return std::nullopt;
        entry.kind = Kind::fixed32;
        entry.payload = internal::loadLE32(p);
        p += 4;
        break;
      default:  // groups (3, 4) and the undefined wire types 6 and 7
        return std::nullopt;
    }
    scratch.push_back(entry);
  }
  std::vector<Entry> entries(scratch.begin(), scratch.end());
  // A one-off huge message should not pin its scratch space for the thread's lifetime.
  if (scratch.capacity() > (1u << 16)) std::vector<Entry>().swap(scratch);
  return ProtoMessage(std::move(bytes), std::move(entries));
}

std::optional<ProtoMessage> ProtoMessage::nested(const FieldRef& field) const {
  if (field.kind != Kind::bytes) return std::nullopt;
  // Compared as addresses so a span from elsewhere is refused rather than sliced.
  const auto start = reinterpret_cast<std::uintptr_t>(bytes_.data());
  const auto at = reinterpret_cast<std::uintptr_t>(field.bytes.data());
  if (at < start) return std::nullopt;
  const auto view = bytes_.slice(static_cast<std::size_t>(at - start), field.bytes.size());
  if (!view) return std::nullopt;
  return parse(*view);
}

ByteView ProtoMessage::viewOf(const Entry& entry) const {
  // In range by construction: parse checked every length against the bytes.
  return *bytes_.slice(static_cast<std::size_t>(entry.payload),
                       static_cast<std::size_t>(entry.length));
}

ProtoMessage::Value ProtoMessage::valueOf(const Entry& entry) const {
  if (entry.kind == Kind::bytes) return Value{Kind::bytes, 0, viewOf(entry)};
  return Value{entry.kind, entry.payload, {}};
}

const ProtoMessage::Entry* ProtoMessage::first(std::int64_t number, Kind kind) const noexcept {
  for (const Entry& entry : entries_) {
    if (entry.number == number && entry.kind == kind) return &entry;
  }
  return nullptr;
}

std::vector<ProtoMessage::Field> ProtoMessage::fields() const {
  std::vector<Field> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_) out.push_back({entry.number, valueOf(entry)});
  return out;
}

std::vector<ProtoMessage::Value> ProtoMessage::all(std::int64_t number) const {
  std::vector<Value> out;
  for (const Entry& entry : entries_) {
    if (entry.number == number) out.push_back(valueOf(entry));
  }
  return out;
}

std::optional<std::int64_t> ProtoMessage::int_(std::int64_t number) const noexcept {
  const Entry* entry = first(number, Kind::varint);
  if (!entry) return std::nullopt;
  return std::bit_cast<std::int64_t>(entry->payload);
}

bool ProtoMessage::bool_(std::int64_t number) const noexcept {
  const Entry* entry = first(number, Kind::varint);
  return entry && entry->payload != 0;
}

std::optional<double> ProtoMessage::double_(std::int64_t number) const noexcept {
  for (const Entry& entry : entries_) {
    if (entry.number != number) continue;
    if (entry.kind == Kind::fixed64) return std::bit_cast<double>(entry.payload);
    if (entry.kind == Kind::fixed32) {
      return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(entry.payload)));
    }
  }
  return std::nullopt;
}

std::optional<ByteView> ProtoMessage::bytes(std::int64_t number) const {
  const Entry* entry = first(number, Kind::bytes);
  if (!entry) return std::nullopt;
  return viewOf(*entry);
}

std::optional<std::string> ProtoMessage::string(std::int64_t number) const {
  const Entry* entry = first(number, Kind::bytes);
  if (!entry) return std::nullopt;
  return decodeUTF8(viewOf(*entry).span());
}

std::vector<std::string> ProtoMessage::strings(std::int64_t number) const {
  std::vector<std::string> out;
  for (const Entry& entry : entries_) {
    if (entry.number == number && entry.kind == Kind::bytes) {
      out.push_back(decodeUTF8(viewOf(entry).span()));
    }
  }
  return out;
}

std::optional<ProtoMessage> ProtoMessage::message(std::int64_t number) const {
  const Entry* entry = first(number, Kind::bytes);
  if (!entry) return std::nullopt;
  return parse(viewOf(*entry));
}

std::vector<ProtoMessage> ProtoMessage::messages(std::int64_t number) const {
  std::vector<ProtoMessage> out;
  for (const Entry& entry : entries_) {
    if (entry.number != number || entry.kind != Kind::bytes) continue;
    if (auto nested = parse(viewOf(entry))) out.push_back(std::move(*nested));
  }
  return out;
}

std::optional<std::uint64_t> ProtoMessage::reference(std::int64_t number) const {
  const auto nested = message(number);
  if (!nested) return std::nullopt;
  const auto id = nested->int_(1);
  if (!id) return std::nullopt;
  return std::bit_cast<std::uint64_t>(*id);
}

std::vector<std::uint64_t> ProtoMessage::references(std::int64_t number) const {
  std::vector<std::uint64_t> out;
  for (const ProtoMessage& nested : messages(number)) {
    if (const auto id = nested.int_(1)) out.push_back(std::bit_cast<std::uint64_t>(*id));
  }
  return out;
}

std::vector<std::int64_t> ProtoMessage::ints(std::int64_t number) const {
  std::vector<std::int64_t> out;
  for (const Entry& entry : entries_) {
    if (entry.number != number) continue;
    if (entry.kind == Kind::varint) {
      out.push_back(std::bit_cast<std::int64_t>(entry.payload));
    } else if (entry.kind == Kind::bytes) {
      const std::uint8_t* p = bytes_.data() + entry.payload;
      const std::uint8_t* const end = p + entry.length;
      while (p < end) out.push_back(std::bit_cast<std::int64_t>(readLenientVarint(p, end)));
    }
  }
  return out;
}

}  // namespace CorvalinBase
