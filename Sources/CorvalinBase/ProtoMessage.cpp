// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CorvalinBase/ProtoMessage.h"

#include <bit>

namespace CorvalinBase {
namespace {

using Kind = ProtoMessage::Value::Kind;

// A packed-list varint: never refused. A value cut off by the end keeps the bits read so far; after
// ten bytes the value ends even if the tenth is continued, and the next byte starts a new one.
inline std::uint64_t readLenientVarint(const std::uint8_t*& p, const std::uint8_t* end) noexcept {
  std::uint64_t value = 0;
  // Each byte adds its low seven bits, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. At
  // least one byte is consumed whenever p < end, which callers looping until end rely on to
  // finish.
  for (int i = 0; i < 10 && p < end; ++i) {
    const std::uint8_t byte = *p++;
    // Nine bytes have filled bits 0 to 62, so one bit of the tenth still fits.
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
  std::size_t count = 0;
  const bool wellFormed =
      scan(bytes.data(), bytes.data() + bytes.size(), [&](std::uint32_t, const FieldRef&) {
        // Counting in the checking pass lets fields() reserve its exact size later.
        ++count;
        return true;
      });
  if (!wellFormed) return std::nullopt;
  ProtoMessage message;
  // Moved only after the scan, which reads through bytes.
  message.bytes_ = std::move(bytes);
  message.count_ = count;
  return message;
}

ByteView ProtoMessage::viewOf(std::span<const std::uint8_t> bytes) const {
  // In range by construction: the span was read out of bytes_ with every length checked.
  return *bytes_.slice(static_cast<std::size_t>(bytes.data() - bytes_.data()), bytes.size());
}

std::optional<ProtoMessage::FieldRef> ProtoMessage::first(std::int64_t number,
                                                          Kind kind) const noexcept {
  std::optional<FieldRef> found;
  scan(bytes_.data(), bytes_.data() + bytes_.size(),
       [&](std::uint32_t n, const FieldRef& field) {
         // Returning true continues the scan, false ends it. The comparison is made in 64 bits, so
         // a negative number, or one above 536870911 (0xFFFFFFFF >> 3), matches nothing.
         if (n != number || field.kind != kind) return true;
         found = field;
         return false;
       });
  return found;
}

std::vector<ProtoMessage::Field> ProtoMessage::fields() const {
  std::vector<Field> out;
  out.reserve(count_);
  forEachField([&](std::int64_t number, const FieldRef& field) {
    // viewOf shares the buffer, so the returned values remain usable after this message is gone.
    out.push_back({number, Value{field.kind, field.number,
                                 field.kind == Kind::bytes ? viewOf(field.bytes) : ByteView()}});
  });
  return out;
}

std::vector<ProtoMessage::Value> ProtoMessage::all(std::int64_t number) const {
  std::vector<Value> out;
  forEachField([&](std::int64_t n, const FieldRef& field) {
    if (n != number) return;
    out.push_back(Value{field.kind, field.number,
                        field.kind == Kind::bytes ? viewOf(field.bytes) : ByteView()});
  });
  return out;
}

std::optional<std::int64_t> ProtoMessage::int_(std::int64_t number) const noexcept {
  const auto field = first(number, Kind::varint);
  if (!field) return std::nullopt;
  // The bits are reinterpreted, not zigzag-decoded: nine FF bytes and a 01 give -1.
  return std::bit_cast<std::int64_t>(field->number);
}

bool ProtoMessage::bool_(std::int64_t number) const noexcept {
  const auto field = first(number, Kind::varint);
  return field && field->number != 0;
}

std::optional<double> ProtoMessage::double_(std::int64_t number) const noexcept {
  std::optional<double> found;
  scan(bytes_.data(), bytes_.data() + bytes_.size(),
       [&](std::uint32_t n, const FieldRef& field) {
         if (n != number) return true;
         if (field.kind == Kind::fixed64) {
           found = std::bit_cast<double>(field.number);
         } else if (field.kind == Kind::fixed32) {
           // Narrowed to 32 bits first, because the float's pattern fills the low half: 0x3FC00000
           // becomes 1.5.
           found = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(field.number)));
         }
         // Tests whether a value is present, not what it is, so a stored 0.0 or NaN also ends the
         // search. Varint and bytes fields leave it empty and the scan goes on.
         return !found;
       });
  return found;
}

std::optional<ByteView> ProtoMessage::bytes(std::int64_t number) const {
  const auto field = first(number, Kind::bytes);
  if (!field) return std::nullopt;
  return viewOf(field->bytes);
}

std::optional<std::string> ProtoMessage::string(std::int64_t number) const {
  const auto field = first(number, Kind::bytes);
  if (!field) return std::nullopt;
  // Decodes straight from the borrowed span; the resulting string owns its text, so no view is
  // needed.
  return decodeUTF8(field->bytes);
}

std::vector<std::string> ProtoMessage::strings(std::int64_t number) const {
  std::vector<std::string> out;
  forEachField([&](std::int64_t n, const FieldRef& field) {
    if (n == number && field.kind == Kind::bytes) out.push_back(decodeUTF8(field.bytes));
  });
  return out;
}

std::optional<ProtoMessage> ProtoMessage::message(std::int64_t number) const {
  const auto field = first(number, Kind::bytes);
  if (!field) return std::nullopt;
  return parse(viewOf(field->bytes));
}

std::vector<ProtoMessage> ProtoMessage::messages(std::int64_t number) const {
  std::vector<ProtoMessage> out;
  forEachField([&](std::int64_t n, const FieldRef& field) {
    if (n != number || field.kind != Kind::bytes) return;
    // Skipped values leave no gap, so an index here need not match the one in strings() or all().
    // Text whose bytes happen to form a valid message is included.
    if (auto nested = parse(viewOf(field.bytes))) out.push_back(std::move(*nested));
  });
  return out;
}

std::optional<std::uint64_t> ProtoMessage::reference(std::int64_t number) const {
  const auto nested = message(number);
  if (!nested) return std::nullopt;
  const auto id = nested->int_(1);
  if (!id) return std::nullopt;
  // Reverses the signed reading made by int_: -1 becomes 2^64 - 1 again.
  return std::bit_cast<std::uint64_t>(*id);
}

std::vector<std::uint64_t> ProtoMessage::references(std::int64_t number) const {
  std::vector<std::uint64_t> out;
  for (const ProtoMessage& nested : messages(number)) {
    // Results can be fewer than messages(number) returns, so the two lists cannot be paired by
    // index.
    if (const auto id = nested.int_(1)) out.push_back(std::bit_cast<std::uint64_t>(*id));
  }
  return out;
}

std::vector<std::int64_t> ProtoMessage::ints(std::int64_t number) const {
  std::vector<std::int64_t> out;
  forEachField([&](std::int64_t n, const FieldRef& field) {
    if (n != number) return;
    if (field.kind == Kind::varint) {
      out.push_back(std::bit_cast<std::int64_t>(field.number));
    } else if (field.kind == Kind::bytes) {
      // Packed bytes 01 AC 02 append 1 and then 300; an empty value appends nothing. Packed and
      // single values may alternate under one number, and encoding order is kept across both.
      const std::uint8_t* p = field.bytes.data();
      const std::uint8_t* const end = p + field.bytes.size();
      while (p < end) out.push_back(std::bit_cast<std::int64_t>(readLenientVarint(p, end)));
    }
  });
  return out;
}

}  // namespace CorvalinBase
