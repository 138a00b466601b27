// SPDX-License-Identifier: LGPL-2.1-or-later
// ProtoMessage: one protocol-buffer message read without a schema, following the published wire
// format. Parsing checks the whole encoding in one pass and keeps only a view of it; the fields
// are read from the encoding again, in order, by each accessor, so a message costs no memory
// beyond its bytes (an iWork document holds millions of them). Nested messages stay encoded until
// an accessor asks for them, and are parsed again on every such call.
//
// Ownership: a message holds a ByteView of the bytes it was parsed from, so the buffer behind them
// stays alive as long as any message, Value or ByteView taken from it does. Nothing is copied by
// parsing; only string, strings and the list-returning accessors make copies.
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
#include "CorvalinBase/internal/ByteReader.h"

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

  // A field borrowed from a message for fast visiting (no reference counting): bytes points into
  // the message's buffer and stays valid while the message is alive.
  struct FieldRef {
    Value::Kind kind;
    std::uint64_t number;                 // varint, fixed64, fixed32
    std::span<const std::uint8_t> bytes;  // bytes
  };

  // A message without fields, as parsing an empty view gives.
  ProtoMessage() = default;

  // Checks that bytes are one well-formed message. Absent when they are not: a tag that is
  // truncated, malformed (a tenth varint byte with its high bit set), below 8 (field number 0) or
  // above 0xFFFFFFFF; a value or length varint that is truncated or malformed; a length or fixed
  // width that runs past the end; a group or undefined wire type (3, 4, 6, 7). Never a partial
  // message. An empty view is a message without fields.
  [[nodiscard]] static std::optional<ProtoMessage> parse(ByteView bytes);

  // Every (number, value) pair in encoding order; a repeated number has one pair per occurrence.
  [[nodiscard]] std::vector<Field> fields() const;
  [[nodiscard]] std::size_t fieldCount() const noexcept { return count_; }
  // The bytes the message was parsed from.
  [[nodiscard]] const ByteView& encoded() const noexcept { return bytes_; }

  // Calls visit(number, FieldRef) for every field in encoding order.
  template <class Visit>
  void forEachField(Visit&& visit) const {
    scan(bytes_.data(), bytes_.data() + bytes_.size(),
         [&](std::uint32_t number, const FieldRef& field) {
           visit(static_cast<std::int64_t>(number), field);
           return true;
         });
  }

  // Reads the fields of bytes in encoding order without building a message, calling
  // visit(number, FieldRef) for each; true when bytes are one well-formed message (as parse
  // judges), false otherwise, in which case visit may have seen the fields before the fault.
  // Reads each byte once, for a caller that acts on fields as it checks them.
  template <class Visit>
  static bool scanFields(std::span<const std::uint8_t> bytes, Visit&& visit) {
    return scan(bytes.data(), bytes.data() + bytes.size(),
                [&](std::uint32_t number, const FieldRef& field) {
                  visit(static_cast<std::int64_t>(number), field);
                  return true;
                });
  }

  // What walk calls; a visitor may derive from this or be any type with the same two members
  // (walk is a template, so a concrete visitor's calls are inlined).
  class Visitor {
   public:
    virtual ~Visitor() = default;
    // One field at depth (0 for the walked message's own fields). With nested, the field's bytes
    // parse as a message whose fields follow at depth + 1, closed by leave(depth + 1).
    virtual void field(int depth, std::int64_t number, const FieldRef& value, bool nested) = 0;
    virtual void leave(int depth) { (void)depth; }
  };
  static constexpr int maxWalkDepth = 100;
  // Visits every field in encoding order, entering every bytes value that parses as a message (an
  // empty value is an empty message), the way a schema-less dump reads a message. Each value is
  // checked whole before it is entered, so a visitor never sees part of a value that turns out not
  // to be a message. Nothing is allocated: checking a value records its fields in a table on
  // walk's stack (6 KiB), and entering it visits them from there, so each byte of a nested value
  // is read once; only a value whose fields do not fit beside those of the values around it is
  // read a second time. Below maxWalkDepth levels bytes values are no longer entered, so hostile
  // nesting cannot exhaust the stack.
  template <class V>
  void walk(V& visitor) const {
    (void)walkBytes(bytes_.span(), visitor);  // parse has checked the message whole
  }

  // walk() without parse(), in one pass over bytes: visits as walk does on the message that parse
  // would give, checking the top level as it goes. True when bytes are one well-formed message
  // (as parse judges); false otherwise, in which case the visitor may have seen the top-level
  // fields before the fault (a nested value is still entered only once checked whole). For a
  // caller that acts on fields as it reads them and needs no message afterwards.
  template <class V>
  static bool walkBytes(std::span<const std::uint8_t> bytes, V& visitor) {
    WalkEntry table[walkTableSize];
    return scan(bytes.data(), bytes.data() + bytes.size(),
                [&](std::uint32_t number, const FieldRef& field) {
                  walkField(0, number, field, table, table + walkTableSize, visitor);
                  return true;
                });
  }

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
  // A field varint: at most 10 bytes; of the tenth only the lowest bit lands (bit 63), and a tenth
  // byte that announces an eleventh is malformed. False when truncated or malformed.
  static bool readVarint(const std::uint8_t*& p, const std::uint8_t* end,
                         std::uint64_t& out) noexcept {
    if (p < end && *p < 0x80) {
      out = *p++;
      return true;
    }
    if (end - p >= 10) {  // room for the longest varint: no bounds checks on the way
      std::uint64_t value = p[0] & 0x7F;
      for (int i = 1; i < 9; ++i) {
        const std::uint8_t byte = p[i];
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if (byte < 0x80) {
          p += i + 1;
          out = value;
          return true;
        }
      }
      if (p[9] & 0x80) return false;
      out = value | (static_cast<std::uint64_t>(p[9] & 1) << 63);
      p += 10;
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

  // Reads the fields of [start, end) in order, calling f(number, FieldRef) for each until f
  // returns false. Returns false when the bytes are not a well-formed message; f may have seen
  // the fields before the fault. Every length is checked against what remains, so this is safe
  // on any bytes, validated or not.
  template <class F>
  static bool scan(const std::uint8_t* p, const std::uint8_t* const end, F&& f) {
    using Kind = Value::Kind;
    while (p < end) {
      std::uint64_t tag;
      if (!readVarint(p, end, tag)) return false;
      if (tag < 8 || tag > 0xFFFFFFFFu) return false;
      const auto number = static_cast<std::uint32_t>(tag >> 3);
      FieldRef field{Kind::varint, 0, {}};
      switch (tag & 7) {
        case 0:
          if (!readVarint(p, end, field.number)) return false;
          break;
        case 1:
          if (end - p < 8) return false;
          field.kind = Kind::fixed64;
          field.number = internal::loadLE64(p);
          p += 8;
          break;
        case 2: {
          std::uint64_t length;
          if (!readVarint(p, end, length)) return false;
          if (length > static_cast<std::uint64_t>(end - p)) return false;
          field.kind = Kind::bytes;
          field.bytes = {p, static_cast<std::size_t>(length)};
          p += length;
          break;
        }
        case 5:
          if (end - p < 4) return false;
          field.kind = Kind::fixed32;
          field.number = internal::loadLE32(p);
          p += 4;
          break;
        default:  // groups (3, 4) and the undefined wire types 6 and 7
          return false;
      }
      if (!f(number, field)) return true;
    }
    return true;
  }

  // walk's table: the fields of the values it has checked and not yet left, innermost last.
  struct WalkEntry {
    const std::uint8_t* data;  // bytes: where the value starts
    std::uint64_t value;       // bytes: its length; otherwise the number
    std::uint32_t number;
    Value::Kind kind;
  };
  static constexpr std::size_t walkTableSize = 256;
  enum class Filled : std::uint8_t { message, notMessage, full };

  // Checks [p, end) as scan does and appends its fields at out (moved past them); full when they
  // do not fit before limit, and then whether they are a message is not known yet.
  [[gnu::always_inline]] static Filled fill(const std::uint8_t* p, const std::uint8_t* const end,
                                            WalkEntry*& out, WalkEntry* const limit) noexcept {
    using Kind = Value::Kind;
    WalkEntry* entry = out;
    while (p < end) {
      if (entry == limit) return Filled::full;
      std::uint64_t tag;
      if (!readVarint(p, end, tag)) return Filled::notMessage;
      if (tag < 8 || tag > 0xFFFFFFFFu) return Filled::notMessage;
      entry->number = static_cast<std::uint32_t>(tag >> 3);
      switch (tag & 7) {
        case 0:
          if (!readVarint(p, end, entry->value)) return Filled::notMessage;
          entry->kind = Kind::varint;
          break;
        case 1:
          if (end - p < 8) return Filled::notMessage;
          entry->kind = Kind::fixed64;
          entry->value = internal::loadLE64(p);
          p += 8;
          break;
        case 2: {
          std::uint64_t length;
          if (!readVarint(p, end, length)) return Filled::notMessage;
          if (length > static_cast<std::uint64_t>(end - p)) return Filled::notMessage;
          entry->kind = Kind::bytes;
          entry->data = p;
          entry->value = length;
          p += length;
          break;
        }
        case 5:
          if (end - p < 4) return Filled::notMessage;
          entry->kind = Kind::fixed32;
          entry->value = internal::loadLE32(p);
          p += 4;
          break;
        default:  // groups (3, 4) and the undefined wire types 6 and 7
          return Filled::notMessage;
      }
      ++entry;
    }
    out = entry;
    return Filled::message;
  }

  // Visits one field at depth and, when it is a bytes value that parses and depth allows, the
  // value's fields after it, from the table; [table, limit) is free. Inlined into walk's loop, so
  // the top level's checks have their own branches; deeper values go through walkNested.
  template <class V>
  [[gnu::always_inline]] static void walkField(int depth, std::uint32_t number,
                                               const FieldRef& field, WalkEntry* table,
                                               WalkEntry* limit, V& visitor) {
    if (field.kind != Value::Kind::bytes || depth >= maxWalkDepth) {
      visitor.field(depth, static_cast<std::int64_t>(number), field, false);
      return;
    }
    const std::uint8_t* const from = field.bytes.data();
    const std::uint8_t* const to = from + field.bytes.size();
    WalkEntry* last = table;
    const Filled filled = fill(from, to, last, limit);
    if (filled == Filled::full) {
      walkLarge(depth, number, field, table, limit, visitor);
      return;
    }
    const bool nested = filled == Filled::message;
    visitor.field(depth, static_cast<std::int64_t>(number), field, nested);
    if (!nested) return;
    // Entries from last on are free for the inner values' own fields.
    for (const WalkEntry* entry = table; entry != last; ++entry) {
      if (entry->kind == Value::Kind::bytes) {
        walkNested(
            depth + 1, entry->number,
            FieldRef{Value::Kind::bytes, 0, {entry->data, static_cast<std::size_t>(entry->value)}},
            last, limit, visitor);
      } else {
        visitor.field(depth + 1, static_cast<std::int64_t>(entry->number),
                      FieldRef{entry->kind, entry->value, {}}, false);
      }
    }
    visitor.leave(depth + 1);
  }

  template <class V>
  [[gnu::noinline]] static void walkNested(int depth, std::uint32_t number, const FieldRef& field,
                                           WalkEntry* table, WalkEntry* limit, V& visitor) {
    walkField(depth, number, field, table, limit, visitor);
  }

  // A bytes value with more fields than [table, limit) holds: checked, then read from its bytes
  // again, with the whole table free for the values inside.
  template <class V>
  [[gnu::noinline]] static void walkLarge(int depth, std::uint32_t number, const FieldRef& field,
                                          WalkEntry* table, WalkEntry* limit, V& visitor) {
    const std::uint8_t* const from = field.bytes.data();
    const std::uint8_t* const to = from + field.bytes.size();
    const bool nested = scan(from, to, [](std::uint32_t, const FieldRef&) { return true; });
    visitor.field(depth, static_cast<std::int64_t>(number), field, nested);
    if (!nested) return;
    scan(from, to, [&](std::uint32_t inner, const FieldRef& value) {
      walkNested(depth + 1, inner, value, table, limit, visitor);
      return true;
    });
    visitor.leave(depth + 1);
  }

  // The first field with that number and kind, or nothing.
  [[nodiscard]] std::optional<FieldRef> first(std::int64_t number, Value::Kind kind) const noexcept;
  // A view of a bytes field of this message that shares its buffer.
  [[nodiscard]] ByteView viewOf(std::span<const std::uint8_t> bytes) const;

  ByteView bytes_;
  std::size_t count_ = 0;
};

}  // namespace CorvalinBase
