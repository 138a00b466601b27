// SPDX-License-Identifier: GPL-3.0-or-later
// Builds a random tree from the input, writes it, reads the file back and checks every entry,
// stream and child list against the tree. Any mismatch or exception is a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "CorvalinBase/CompoundFile.h"

using CorvalinBase::ByteBuffer;
using CorvalinBase::CompoundFile;
using CorvalinBase::CompoundFileWriter;
using Node = CompoundFileWriter::Node;

namespace {

struct Name {
  const char* written;  // UTF-8 given to the writer
  const char* read;     // what the reader gives back (31 UTF-16 units at most)
};

// Names chosen for the ordering rule (lengths, letter case, ß, non-ASCII) and the 31-unit cut.
const Name names[] = {
    {"A", "A"},
    {"a", "a"},
    {"B", "B"},
    {"ab", "ab"},
    {"AB", "AB"},
    {"Contents", "Contents"},
    {"CONTENTS", "CONTENTS"},
    {"", ""},
    {"stra\xC3\x9F"
     "e",
     "stra\xC3\x9F"
     "e"},
    {"STRASSE", "STRASSE"},
    {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
    {"\x01"
     "CompObj",
     "\x01"
     "CompObj"},
    {"0123456789012345678901234567890123456789", "0123456789012345678901234567890"},
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
};
constexpr std::size_t nameCount = sizeof names / sizeof names[0];

struct Expected {
  std::shared_ptr<Node> node;
  const Name* name;
  std::vector<std::int64_t> children;
};

using NameMap = std::unordered_map<const Node*, const Name*>;

// Pre-order, children in insertion order: the directory order the file must have.
void walk(const std::shared_ptr<Node>& node, const NameMap& nameOf, std::vector<Expected>& order) {
  const std::size_t self = order.size();
  order.push_back({node, nameOf.at(node.get()), {}});
  for (const auto& child : node->children) {
    order[self].children.push_back(static_cast<std::int64_t>(order.size()));
    walk(child, nameOf, order);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CompoundFileWriter writer;
  std::vector<std::shared_ptr<Node>> path{writer.root()};
  static const Name rootName{"Root Entry", "Root Entry"};
  NameMap nameOf{{writer.root().get(), &rootName}};
  std::size_t nodes = 1, total = 0;
  std::size_t i = 0;
  auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  auto named = [&](std::shared_ptr<Node> node, const Name* name) {
    nameOf[node.get()] = name;
    return node;
  };
  while (i < size && nodes < 300) {
    const std::uint8_t op = next();
    const Name* name = &names[next() % nameCount];
    switch (op % 4) {
      case 0:
        path.back()->add(named(Node::storage(name->written), name));
        ++nodes;
        break;
      case 1: {
        std::size_t length = next();
        length = length * 37 + next();
        if (op & 0x80) length *= 9;  // reach past the 4096-byte cutoff now and then
        if (total + length > (1u << 20)) length = 0;
        total += length;
        ByteBuffer content(length);
        for (std::size_t k = 0; k < length; ++k)
          content[k] = static_cast<std::uint8_t>(k * 131 + op);
        path.back()->add(named(Node::stream(name->written, std::move(content)), name));
        ++nodes;
        break;
      }
      case 2:
        if (path.size() > 1) path.pop_back();
        break;
      case 3:
        if (!path.back()->children.empty() && !path.back()->children.back()->data) {
          path.push_back(path.back()->children.back());
        }
        break;
    }
  }

  const ByteBuffer file = writer.data();
  if (writer.data() != file) __builtin_trap();
  std::vector<Expected> order;
  walk(writer.root(), nameOf, order);

  const CompoundFile reader(file);
  const auto& entries = reader.entries();
  if (entries.size() != (order.size() + 3) / 4 * 4) __builtin_trap();
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Expected& e = order[k];
    const auto index = static_cast<std::int64_t>(k);
    if (entries[k].name != e.name->read) __builtin_trap();
    const std::uint8_t kind = k == 0 ? 5 : e.node->data ? 2 : 1;
    if (entries[k].kind != kind) __builtin_trap();
    if (e.node->data) {
      if (reader.stream(index).copy() != *e.node->data) __builtin_trap();
    } else if (reader.children(index) != e.children) {
      __builtin_trap();
    }
  }
  for (std::size_t k = order.size(); k < entries.size(); ++k) {
    if (entries[k].kind != 0 || !entries[k].name.empty()) __builtin_trap();
  }
  return 0;
}
