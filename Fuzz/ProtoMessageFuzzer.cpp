// SPDX-License-Identifier: GPL-3.0-or-later
// ProtoMessage::parse on arbitrary bytes, then every accessor on every field number seen (and one
// never seen), recursing into nested messages a few levels deep, and a full walk whose entered
// messages must balance and that visits what parse and fields() describe. Nothing may throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "CorvalinBase/ProtoMessage.h"

namespace {

using CorvalinBase::ProtoMessage;

void exercise(const ProtoMessage& message, int depth) {
  std::set<std::int64_t> numbers{0, -1, 536870912};
  for (const auto& field : message.fields()) numbers.insert(field.number);
  for (const std::int64_t number : numbers) {
    (void)message.all(number);
    (void)message.int_(number);
    (void)message.bool_(number);
    (void)message.double_(number);
    const auto bytes = message.bytes(number);
    if (bytes && message.all(number).empty()) std::abort();
    (void)message.string(number);
    (void)message.strings(number);
    (void)message.reference(number);
    (void)message.references(number);
    (void)message.ints(number);
    const auto nested = message.messages(number);
    if (depth < 4) {
      for (const auto& inner : nested) exercise(inner, depth + 1);
      if (const auto first = message.message(number)) exercise(*first, depth + 1);
    }
  }
}

// Every entered message is left again, at the depth it was entered.
struct Balance {
  std::vector<int> open;
  void field(int depth, std::int64_t, const ProtoMessage::FieldRef& value, bool nested) {
    if (depth != static_cast<int>(open.size())) std::abort();
    if (nested && value.kind != ProtoMessage::Value::Kind::bytes) std::abort();
    if (nested) open.push_back(depth + 1);
  }
  void leave(int depth) {
    if (open.empty() || open.back() != depth) std::abort();
    open.pop_back();
  }
};

// What a walk visits: (depth, number, kind, number value, bytes, entered), and -depth for a leave.
struct Trace {
  using Step = std::tuple<int, std::int64_t, ProtoMessage::Value::Kind, std::uint64_t,
                          const std::uint8_t*, std::size_t, bool>;
  std::vector<Step> steps;
  void field(int depth, std::int64_t number, const ProtoMessage::FieldRef& value, bool nested) {
    steps.emplace_back(depth, number, value.kind, value.number, value.bytes.data(),
                       value.bytes.size(), nested);
  }
  void leave(int depth) {
    steps.emplace_back(-depth, 0, ProtoMessage::Value::Kind::varint, 0, nullptr, 0, false);
  }
};

// The walk rebuilt from parse and fields(), one message at a time.
void referenceWalk(const ProtoMessage& message, int depth, Trace& trace) {
  for (const auto& field : message.fields()) {
    std::optional<ProtoMessage> inner;
    if (field.value.kind == ProtoMessage::Value::Kind::bytes &&
        depth < ProtoMessage::maxWalkDepth) {
      inner = ProtoMessage::parse(field.value.bytes);
    }
    trace.field(depth, field.number,
                {field.value.kind, field.value.number, field.value.bytes.span()},
                inner.has_value());
    if (inner) {
      referenceWalk(*inner, depth + 1, trace);
      trace.leave(depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = ProtoMessage::parse(
      CorvalinBase::ByteView::owning(CorvalinBase::ByteBuffer(data, data + size)));
  // The one-pass walk judges as parse does and, on a message, visits as walk does.
  Trace inOnePass;
  const bool walkedWhole =
      ProtoMessage::walkBytes(message ? message->encoded().span() : std::span(data, size), inOnePass);
  if (walkedWhole != message.has_value()) std::abort();
  if (!message) return 0;
  exercise(*message, 0);
  Balance balance;
  message->walk(balance);
  if (!balance.open.empty()) std::abort();
  Trace walked;
  message->walk(walked);
  Trace expected;
  referenceWalk(*message, 0, expected);
  if (walked.steps != expected.steps) std::abort();
  if (inOnePass.steps != expected.steps) std::abort();
  return 0;
}
