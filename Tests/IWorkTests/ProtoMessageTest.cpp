// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinBase/ProtoMessage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "IWorkTests/IWorkFixtures.h"

namespace {

using CorvalinBase::ByteBuffer;
using CorvalinBase::ByteView;
using CorvalinBase::ProtoMessage;
using Kind = ProtoMessage::Value::Kind;
namespace schema = corvalin::iworktest;

std::optional<ProtoMessage> parse(ByteBuffer bytes) {
  return ProtoMessage::parse(ByteView::owning(std::move(bytes)));
}
std::optional<ProtoMessage> parse(const std::string& bytes) {
  return parse(IWorkFixtures::bytesOf(bytes));
}

// Byte sequences that must not parse at all: never a partial message.
TEST(ProtoMessage, MalformedMessagesAreAbsent) {
  struct Case {
    const char* name;
    ByteBuffer bytes;
  };
  const std::vector<Case> cases = {
      {"field number 0 (tag 0x00)", {0x08, 0x01, 0x00}},
      {"field number 0 with wire type 2", {0x02, 0x01, 'x'}},
      {"group start (wire type 3)", {0x08, 0x01, 0x0B, 0x0C}},
      {"group end (wire type 4)", {0x0C}},
      {"undefined wire type 6", {0x0E, 0x00}},
      {"undefined wire type 7", {0x0F, 0x00}},
      {"length one byte past the end", {0x0A, 0x03, 'a', 'b'}},
      {"tag cut off", {0x08, 0x01, 0x88}},
      {"varint value cut off", {0x08, 0x96}},
      {"tag above 0xFFFFFFFF", {0x80, 0x80, 0x80, 0x80, 0x10, 0x00}},
      {"length varint cut off", {0x0A}},
      {"fixed64 with 7 bytes", {0x09, 1, 2, 3, 4, 5, 6, 7}},
      {"fixed32 with 3 bytes", {0x0D, 1, 2, 3}},
      {"ten-byte varint whose tenth byte continues",
       {0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81}},
  };
  struct Ignore {
    void field(int, std::int64_t, const ProtoMessage::FieldRef&, bool) {}
    void leave(int) {}
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse(c.bytes).has_value());
    Ignore ignore;
    EXPECT_FALSE(ProtoMessage::walkBytes(c.bytes, ignore));
  }
}

TEST(ProtoMessage, ScalarFieldsByHand) {
  // 0x08 0x96 0x01: field 1, varint 150 (the wire-format documentation's example).
  const auto message = parse(ByteBuffer{0x08, 0x96, 0x01});
  ASSERT_TRUE(message);
  ASSERT_EQ(message->fieldCount(), 1u);
  EXPECT_EQ(message->fields()[0].number, 1);
  EXPECT_EQ(message->fields()[0].value.kind, Kind::varint);
  EXPECT_EQ(message->fields()[0].value.number, 150u);
  EXPECT_EQ(message->int_(1), 150);
  EXPECT_TRUE(message->bool_(1));
  EXPECT_EQ(message->int_(2), std::nullopt);
  EXPECT_FALSE(message->bool_(2));

  const auto empty = parse(ByteBuffer{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->fieldCount(), 0u);

  // Zero-length bytes value at the very end.
  const auto zeroLength = parse(ByteBuffer{0x08, 0x00, 0x12, 0x00});
  ASSERT_TRUE(zeroLength);
  EXPECT_FALSE(zeroLength->bool_(1));
  EXPECT_EQ(zeroLength->bytes(2)->size(), 0u);
  EXPECT_EQ(zeroLength->string(2), "");

  // Ten-byte varint whose tenth byte is 0x01: bit 63. With 0x7F only the lowest bit lands.
  const auto high =
      parse(ByteBuffer{0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01,
                       0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
  ASSERT_TRUE(high);
  EXPECT_EQ(high->int_(1), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(high->int_(2), -1);

  // Largest field number: tag 0xFFFFFFF8 | 0 as a varint.
  const auto largest = parse(ByteBuffer{0xF8, 0xFF, 0xFF, 0xFF, 0x0F, 0x2A});
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->int_(0x1FFFFFFF), 42);
}

TEST(ProtoMessage, FirstOfKindAndRepeatedFields) {
  // Field 1: varint 5, varint 7. Field 4: packed 3, 270, 150, then varint 9.
  // Field 5: fixed32 first, then a bytes value and a varint, all passed over by the others' rules.
  const ByteBuffer bytes{0x08, 0x05, 0x08, 0x07,                                //
                         0x22, 0x05, 0x03, 0x8E, 0x02, 0x96, 0x01, 0x20, 0x09,  //
                         0x2D, 0x00, 0x00, 0xC0, 0x3F,                          // fixed32 1.5f
                         0x2A, 0x02, 0x08, 0x2A,  // bytes: nested {1: 42}
                         0x28, 0x00};             // varint 0
  const auto message = parse(bytes);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->int_(1), 5);
  EXPECT_EQ(message->ints(1), (std::vector<std::int64_t>{5, 7}));
  EXPECT_EQ(message->ints(4), (std::vector<std::int64_t>{3, 270, 150, 9}));
  EXPECT_EQ(message->int_(4), 9);  // the packed bytes are not a varint
  EXPECT_EQ(message->double_(5), 1.5);
  EXPECT_EQ(message->int_(5), 0);
  EXPECT_FALSE(message->bool_(5));
  EXPECT_EQ(message->reference(5), 42u);
  EXPECT_EQ(message->ints(5), (std::vector<std::int64_t>{0x08, 0x2A, 0}));
  const auto all = message->all(5);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].kind, Kind::fixed32);
  EXPECT_EQ(all[0].number, 0x3FC00000u);
  EXPECT_EQ(all[1].kind, Kind::bytes);
  EXPECT_EQ(all[1].bytes.text(), std::string("\x08\x2A"));
  EXPECT_EQ(all[2].kind, Kind::varint);
}

TEST(ProtoMessage, LenientPackedVarints) {
  struct Case {
    const char* name;
    ByteBuffer packed;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"last varint cut off keeps its bits", {0x01, 0x96}, {1, 0x16}},
      {"ten continued bytes end a value; the next byte starts another",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x05},
       {std::numeric_limits<std::int64_t>::min(), 5}},
      {"empty packed list", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer bytes{0x0A, static_cast<std::uint8_t>(c.packed.size())};
    bytes.insert(bytes.end(), c.packed.begin(), c.packed.end());
    const auto message = parse(bytes);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->ints(1), c.expected);
  }
}

TEST(ProtoMessage, ReferencesAndNestedMessages) {
  // Field 2: {3: 1} (no field 1), then {1: 42}. reference tries only the first.
  const ByteBuffer bytes{0x12, 0x02, 0x18, 0x01, 0x12, 0x02,
                         0x08, 0x2A, 0x1A, 0x01, 0x00,  // field 3: a value that does not parse
                         0x1A, 0x02, 0x08, 0x07};       // field 3: {1: 7}
  const auto message = parse(bytes);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->reference(2), std::nullopt);
  EXPECT_EQ(message->references(2), (std::vector<std::uint64_t>{42}));
  EXPECT_EQ(message->message(3), std::nullopt);  // later values are not tried
  EXPECT_EQ(message->messages(3).size(), 1u);
  EXPECT_EQ(message->references(3), (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(message->reference(9), std::nullopt);
  EXPECT_EQ(message->messages(2).size(), 2u);

  // An identifier of 2^63 or more comes back whole.
  const auto big = parse(
      ByteBuffer{0x0A, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->reference(1), std::numeric_limits<std::uint64_t>::max());
}

TEST(ProtoMessage, StringsReplaceIllFormedUTF8) {
  const ByteBuffer bytes{0x0A, 0x03, 'a', 0xFF, 'b', 0x0A, 0x02, 0xC3, 0xA9};
  const auto message = parse(bytes);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->string(1),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(message->strings(1), (std::vector<std::string>{"a\xEF\xBF\xBD"
                                                           "b",
                                                           "\xC3\xA9"}));
  EXPECT_EQ(message->string(2), std::nullopt);
}

// A message written by the protobuf library from the test schema, read back without it.
TEST(ProtoMessage, ReadsWhatTheProtobufLibraryWrites) {
  schema::Document document;
  document.set_title("Résumé");
  document.mutable_root()->set_identifier(1234567890123ull);
  document.add_children()->set_identifier(5);
  document.add_children();  // a reference without identifier
  document.add_children()->set_identifier(9);
  document.set_zoom(-0.25);
  document.set_scale(3.5f);
  document.set_delta(-3);  // zigzag: stays raw
  document.set_stamp(0x0102030405060708ull);
  document.set_visible(true);
  document.mutable_size()->set_width(640.0f);
  document.add_counts(1);
  document.add_counts(-1);
  document.add_counts(300);
  document.add_names("one");
  document.add_names("two");
  document.set_blob(std::string("\x00\x01", 2));
  document.set_negative(-42);
  const auto message = parse(IWorkFixtures::encode(document));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->string(1), "Résumé");
  EXPECT_EQ(message->reference(2), 1234567890123u);
  EXPECT_EQ(message->references(3), (std::vector<std::uint64_t>{5, 9}));
  EXPECT_EQ(message->messages(3).size(), 3u);
  EXPECT_EQ(message->double_(4), -0.25);
  EXPECT_EQ(message->double_(5), 3.5);
  EXPECT_EQ(message->int_(6), 5);  // zigzag of -3
  EXPECT_EQ(message->all(7).at(0).number, 0x0102030405060708u);
  EXPECT_TRUE(message->bool_(8));
  EXPECT_EQ(message->message(9)->double_(1), 640.0);
  EXPECT_EQ(message->message(9)->double_(2), std::nullopt);
  EXPECT_EQ(message->ints(10), (std::vector<std::int64_t>{1, -1, 300}));
  EXPECT_EQ(message->strings(11), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(message->bytes(12)->copy(), (ByteBuffer{0x00, 0x01}));
  EXPECT_EQ(message->int_(13), -42);
  EXPECT_EQ(message->string(4), std::nullopt);  // a fixed64 is not a bytes value
}

// Values view the parsed buffer and keep it alive after every other owner is gone.
TEST(ProtoMessage, ValuesKeepTheBufferAlive) {
  std::optional<ByteView> title;
  {
    const auto message = parse(IWorkFixtures::documentMessage("kept alive"));
    ASSERT_TRUE(message);
    title = message->bytes(1);
    EXPECT_EQ(title->data(), message->encoded().data() + 2);  // a view, not a copy
  }
  EXPECT_EQ(title->text(), "kept alive");
}

// Every strict prefix of a message either parses to a prefix of its fields or is absent; it
// never yields a field the original does not have.
TEST(ProtoMessage, TruncatedPrefixesNeverInventFields) {
  schema::Document document;
  document.set_title("prefix");
  document.mutable_root()->set_identifier(300);
  document.set_zoom(2.0);
  document.set_stamp(7);
  document.set_scale(1.0f);
  const std::string encoded = IWorkFixtures::encode(document);
  const auto whole = parse(encoded);
  ASSERT_TRUE(whole);
  const auto fields = whole->fields();
  for (std::size_t length = 0; length < encoded.size(); ++length) {
    SCOPED_TRACE(length);
    const auto prefix = parse(encoded.substr(0, length));
    if (!prefix) continue;
    const auto got = prefix->fields();
    ASSERT_LT(got.size(), fields.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], fields[i]);
  }
}

}  // namespace

namespace {

// Records a walk as text: "depth:number=value" for scalars and non-message bytes, "{" / "}" around
// entered messages.
struct Recorder {
  std::string log;
  void field(int depth, std::int64_t number, const ProtoMessage::FieldRef& value, bool nested) {
    log += std::to_string(depth) + ":" + std::to_string(number);
    if (nested) {
      log += "{ ";
    } else if (value.kind == Kind::bytes) {
      log += "=\"" + std::string(value.bytes.begin(), value.bytes.end()) + "\" ";
    } else {
      log += "=" + std::to_string(value.number) + " ";
    }
  }
  void leave(int depth) { log += "}" + std::to_string(depth) + " "; }
};

TEST(ProtoMessage, WalkEntersEveryBytesValueThatParses) {
  // 1: "ab" (0x61 is field 12 wire 1: needs 8 bytes, so not a message); 2: {1: 42, 2: {3: 7}};
  // 3: empty (an empty message); 4: fixed32 1.
  const ByteBuffer bytes{0x0A, 0x02, 'a',  'b',  0x12, 0x06, 0x08, 0x2A, 0x12, 0x02,
                         0x18, 0x07, 0x1A, 0x00, 0x25, 0x01, 0x00, 0x00, 0x00};
  const auto message = parse(bytes);
  ASSERT_TRUE(message);
  Recorder recorder;
  message->walk(recorder);
  EXPECT_EQ(recorder.log, "0:1=\"ab\" 0:2{ 1:1=42 1:2{ 2:3=7 }2 }1 0:3{ }1 0:4=1 ");
}

// The walk as parse and fields() describe it, one message at a time: every bytes value that
// parses is entered, above the depth limit.
void referenceWalk(const ProtoMessage& message, int depth, Recorder& recorder) {
  for (const auto& field : message.fields()) {
    const ProtoMessage::FieldRef ref{field.value.kind, field.value.number,
                                     field.value.bytes.span()};
    std::optional<ProtoMessage> inner;
    if (field.value.kind == Kind::bytes && depth < ProtoMessage::maxWalkDepth) {
      inner = ProtoMessage::parse(field.value.bytes);
    }
    recorder.field(depth, field.number, ref, inner.has_value());
    if (inner) {
      referenceWalk(*inner, depth + 1, recorder);
      recorder.leave(depth + 1);
    }
  }
}

void appendVarint(ByteBuffer& out, std::uint64_t value) {
  do {
    out.push_back(static_cast<std::uint8_t>((value & 0x7F) | (value > 0x7F ? 0x80 : 0)));
    value >>= 7;
  } while (value);
}
// count varint fields numbered 1, 2, ... with values 100, 101, ...
ByteBuffer varintFields(std::size_t count) {
  ByteBuffer out;
  for (std::size_t i = 0; i < count; ++i) {
    appendVarint(out, ((i + 1) << 3) | 0);
    appendVarint(out, 100 + i);
  }
  return out;
}
ByteBuffer lengthDelimited(std::uint64_t number, const ByteBuffer& value) {
  ByteBuffer out;
  appendVarint(out, (number << 3) | 2);
  appendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
ByteBuffer joined(std::initializer_list<ByteBuffer> parts) {
  ByteBuffer out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Wide values: the walk keeps the fields of the values it has entered in a table of a few hundred
// entries and reads a value with more fields (or one that does not fit beside its enclosing
// values' fields) from its bytes again. Either way it must visit what parse and fields() describe.
TEST(ProtoMessage, WalkOfWideValuesMatchesTheirFields) {
  const ByteBuffer wide = varintFields(1000);
  ByteBuffer wideThenBroken = varintFields(600);
  wideThenBroken.push_back(0x0F);  // wire type 7 after 600 good fields: not a message
  struct Case {
    const char* name;
    ByteBuffer bytes;
  };
  const std::vector<Case> cases = {
      {"values of 255, 256 and 257 fields",
       joined({lengthDelimited(1, varintFields(255)), lengthDelimited(2, varintFields(256)),
               lengthDelimited(3, varintFields(257))})},
      {"a value of 1000 fields between small ones",
       joined({lengthDelimited(1, varintFields(2)), lengthDelimited(2, wide),
               lengthDelimited(3, varintFields(1))})},
      {"a value that breaks after 600 fields", joined({lengthDelimited(1, wideThenBroken)})},
      {"a wide value inside a value of 200 fields",
       joined({lengthDelimited(1, joined({varintFields(199), lengthDelimited(200, wide)}))})},
      {"inner values that fill the table in turn",
       joined({lengthDelimited(
           1, joined({lengthDelimited(1, varintFields(150)), lengthDelimited(2, varintFields(150)),
                      lengthDelimited(3, joined({varintFields(100),
                                                 lengthDelimited(101, varintFields(200))}))}))})},
      {"1000 small values at the top",
       [] {
         ByteBuffer out;
         for (int i = 0; i < 1000; ++i) {
           const ByteBuffer part = lengthDelimited(5, varintFields(3));
           out.insert(out.end(), part.begin(), part.end());
         }
         return out;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = parse(c.bytes);
    ASSERT_TRUE(message);
    Recorder walked;
    message->walk(walked);
    Recorder expected;
    referenceWalk(*message, 0, expected);
    EXPECT_EQ(walked.log, expected.log);
    EXPECT_NE(walked.log.find('{'), std::string::npos);
    // The one-pass form visits the same.
    Recorder inOnePass;
    EXPECT_TRUE(ProtoMessage::walkBytes(c.bytes, inOnePass));
    EXPECT_EQ(inOnePass.log, expected.log);
  }
}

TEST(ProtoMessage, WalkStopsEnteringBelowTheDepthLimit) {
  // 150 levels of {1: {1: ... {1: 5}}}.
  ByteBuffer bytes{0x08, 0x05};
  for (int level = 0; level < 150; ++level) {
    ByteBuffer outer{0x0A};
    std::size_t length = bytes.size();
    do {  // the length as a varint
      outer.push_back(static_cast<std::uint8_t>((length & 0x7F) | (length > 0x7F ? 0x80 : 0)));
      length >>= 7;
    } while (length);
    outer.insert(outer.end(), bytes.begin(), bytes.end());
    bytes = outer;
  }
  const auto message = parse(bytes);
  ASSERT_TRUE(message);
  struct Deepest {
    int entered = 0;
    int deepestField = 0;
    void field(int depth, std::int64_t, const ProtoMessage::FieldRef&, bool nested) {
      deepestField = std::max(deepestField, depth);
      if (nested) ++entered;
    }
    void leave(int) {}
  } deepest;
  message->walk(deepest);
  EXPECT_EQ(deepest.entered, ProtoMessage::maxWalkDepth);
  EXPECT_EQ(deepest.deepestField, ProtoMessage::maxWalkDepth);
}

}  // namespace
