// ProtoMessage: one protocol-buffer message read without a schema, following the published wire
// format. The message is split into its fields once, when it is parsed; nested messages stay
// encoded until an accessor asks for them, and are parsed again on every such call.
//
// Ownership: a message holds a ByteView of the bytes it was parsed from, so the buffer behind them
// stays alive as long as any message, Value or ByteView taken from it does. No field bytes are
// copied by parsing; only string, strings and fields() make copies.
//
// Thread safety: messages are immutable once built and may be read from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CorvalinBase/Bytes.h"

namespace CorvalinBase {

class ProtoMessage {
 public:
  // One decoded field value, by wire type.
  struct Value {
    enum class Kind : std::uint8_t {
      varint,   // wire type 0: number holds the 64 bits
      fixed64,  // wire type 1: number holds the 8 bytes, little-endian
      fixed32,  // wire type 5: number holds the 4 bytes, little-endian
      bytes,    // wire type 2: bytes views the field's bytes inside the parsed buffer
    };
    Kind kind = Kind::varint;
    std::uint64_t number = 0;
    ByteView bytes;

    friend bool operator==(const Value&, const Value&) = default;
  };

  struct Field {
    std::int64_t number = 0;
    Value value;

    friend bool operator==(const Field&, const Field&) = default;
  };

  // Splits bytes into fields. Absent when they are not a well-formed message: a tag that is
  // truncated, malformed (a tenth varint byte with its high bit set), below 8 (field number 0) or
  // above 0xFFFFFFFF; a value or length varint that is truncated or malformed; a length or fixed
  // width that runs past the end; a group or undefined wire type (3, 4, 6, 7). Never a partial
  // message. An empty view is a message without fields.
  [[nodiscard]] static std::optional<ProtoMessage> parse(ByteView bytes);

  // Every (number, value) pair in encoding order; a repeated number has one pair per occurrence.
  [[nodiscard]] std::vector<Field> fields() const;
  [[nodiscard]] std::size_t fieldCount() const noexcept { return entries_.size(); }
  // The bytes the message was parsed from.
  [[nodiscard]] const ByteView& encoded() const noexcept { return bytes_; }

  // A field as parsed, borrowed from the message for fast visiting (no reference counting): bytes
  // points into the message's buffer and stays valid while the message is alive.
  struct FieldRef {
    Value::Kind kind;
    std::uint64_t number;                // varint, fixed64, fixed32
    std::span<const std::uint8_t> bytes;  // bytes
  };
  // Calls visit(number, FieldRef) for every field in encoding order.
  template <class Visitor>
  void forEachField(Visitor&& visit) const {
    for (const Entry& entry : entries_) {
      const FieldRef field{entry.kind, entry.kind == Value::Kind::bytes ? 0 : entry.payload,
                           entry.kind == Value::Kind::bytes
                               ? std::span<const std::uint8_t>(bytes_.data() + entry.payload,
                                                               static_cast<std::size_t>(entry.length))
                               : std::span<const std::uint8_t>()};
      visit(static_cast<std::int64_t>(entry.number), field);
    }
  }
  // A bytes field of this message (as forEachField gave it) parsed as a message that shares this
  // message's buffer; absent when it does not parse or is not a field of this message.
  [[nodiscard]] std::optional<ProtoMessage> nested(const FieldRef& field) const;

  // The accessors below look at the fields with the given number. "The first value of a kind" is
  // the first such field with that wire type; fields of another wire type are passed over.

  // Every value with that number, in order.
  [[nodiscard]] std::vector<Value> all(std::int64_t number) const;
  // The first varint, its 64 bits read as a signed integer.
  [[nodiscard]] std::optional<std::int64_t> int_(std::int64_t number) const noexcept;
  // Whether the first varint is non-zero; false when there is none.
  [[nodiscard]] bool bool_(std::int64_t number) const noexcept;
  // The first fixed64 read as a double, or the first fixed32 read as a float and widened,
  // whichever comes first.
  [[nodiscard]] std::optional<double> double_(std::int64_t number) const noexcept;
  // The first length-delimited value.
  [[nodiscard]] std::optional<ByteView> bytes(std::int64_t number) const;
  // The first length-delimited value as UTF-8, ill-formed sequences replaced by U+FFFD.
  [[nodiscard]] std::optional<std::string> string(std::int64_t number) const;
  // Every length-delimited value, each decoded as string() does.
  [[nodiscard]] std::vector<std::string> strings(std::int64_t number) const;
  // The first length-delimited value parsed as a message; absent when there is none or it does
  // not parse (later values are not tried).
  [[nodiscard]] std::optional<ProtoMessage> message(std::int64_t number) const;
  // Every length-delimited value that parses as a message; the others are skipped.
  [[nodiscard]] std::vector<ProtoMessage> messages(std::int64_t number) const;
  // Field 1 (first varint) of the message in the first length-delimited value: the identifier of
  // the object it points to. Absent when there is no such value, it does not parse, or it has no
  // varint field 1 (later values are not tried). All 64 bits are kept: an identifier of 2^63 or
  // more comes back as that unsigned number.
  [[nodiscard]] std::optional<std::uint64_t> reference(std::int64_t number) const;
  // For every message of messages(number), its field 1 as reference() reads it; messages without
  // one are skipped.
  [[nodiscard]] std::vector<std::uint64_t> references(std::int64_t number) const;
  // For every value in order: a varint adds its value; a length-delimited value is read as packed
  // varints and adds each of them (leniently: a varint cut off by the end, or one still continued
  // after ten bytes, ends there); fixed values add nothing.
  [[nodiscard]] std::vector<std::int64_t> ints(std::int64_t number) const;

 private:
  // Fields are kept compact (no reference count per field); Values are built on request.
  struct Entry {
    std::uint32_t number;
    Value::Kind kind;
    std::uint64_t payload;  // the number, or the offset of the bytes inside bytes_
    std::uint64_t length;   // length of the bytes (bytes only)
  };

  ProtoMessage(ByteView bytes, std::vector<Entry> entries)
      : bytes_(std::move(bytes)), entries_(std::move(entries)) {}
  [[nodiscard]] const Entry* first(std::int64_t number, Value::Kind kind) const noexcept;
  [[nodiscard]] ByteView viewOf(const Entry& entry) const;
  [[nodiscard]] Value valueOf(const Entry& entry) const;

  ByteView bytes_;
  std::vector<Entry> entries_;
};

}  // namespace CorvalinBase
