// SPDX-License-Identifier: GPL-3.0-or-later
#include "IWorkTests/IWorkFixtures.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <snappy.h>

#include <algorithm>
#include <stdexcept>

#include "CorvalinBase/ZipArchive.h"

namespace IWorkFixtures {

namespace schema = corvalin::iworktest;

// Builds iWork test bytes from the inside out: a message is encoded, record() frames it with a
// header, iwaFile() splits the record stream into compressed chunks, and zipOf() packs the results
// as named entries. The functions share no state, so a test can stop at any layer and pass on
// malformed bytes of its own. Failed encoding and an absent needle throw std::runtime_error.
ByteBuffer bytesOf(std::string_view text) { return ByteBuffer(text.begin(), text.end()); }

std::string encode(const google::protobuf::MessageLite& message) {
  std::string out;
  if (!message.SerializeToString(&out)) throw std::runtime_error("protobuf encoding failed");
  return out;
}

ByteBuffer snappyCompress(std::string_view data) {
  std::string out;
  snappy::Compress(data.data(), data.size(), &out);
  return bytesOf(out);
}

std::string record(std::optional<std::uint64_t> id, const std::vector<Payload>& payloads) {
  schema::ArchiveInfo header;
  if (id) header.set_identifier(*id);
  for (const Payload& payload : payloads) {
    auto* info = header.add_message_infos();
    // An absent type leaves the field unset, which differs from an explicit 0.
    if (payload.type) info->set_type(*payload.type);
    info->add_version(1);
    info->add_version(2);
    info->set_length(static_cast<std::uint32_t>(payload.bytes.size()));
  }
  const std::string encoded = encode(header);
  std::string out;
  // The inner scope matters: the coded stream's destructor trims unused buffer space from out, so
  // it must run before the return.
  google::protobuf::io::StringOutputStream stream(&out);
  {
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.WriteVarint32(static_cast<std::uint32_t>(encoded.size()));
    coded.WriteString(encoded);
    for (const Payload& payload : payloads) coded.WriteString(payload.bytes);
  }
  return out;
}

std::string record(std::uint64_t id, std::uint32_t type, const std::string& message) {
  return record(id, {Payload{type, message}});
}

// The length is three bytes, low byte first: 70000 (0x011170) gives 70 11 01. Bits above 24 are
// dropped, so a block must stay under 16 MiB.
ByteBuffer chunk(const ByteBuffer& snappyBlock, std::uint8_t type) {
  ByteBuffer out{type, static_cast<std::uint8_t>(snappyBlock.size()),
                 static_cast<std::uint8_t>(snappyBlock.size() >> 8),
                 static_cast<std::uint8_t>(snappyBlock.size() >> 16)};
  out.insert(out.end(), snappyBlock.begin(), snappyBlock.end());
  return out;
}

ByteBuffer iwaFile(std::string_view stream, std::size_t chunkSize) {
  ByteBuffer out;
  // Cuts ignore record boundaries, so a record may span chunks. An empty stream gives an empty
  // file; a chunkSize of 0 would never advance.
  for (std::size_t pos = 0; pos < stream.size(); pos += chunkSize) {
    const ByteBuffer block = chunk(snappyCompress(stream.substr(pos, chunkSize)));
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

std::string documentMessage(std::string_view title, std::optional<std::uint64_t> root) {
  schema::Document document;
  document.set_title(std::string(title));
  if (root) document.mutable_root()->set_identifier(*root);
  return encode(document);
}

ByteBuffer zipOf(const std::vector<std::pair<std::string, ByteBuffer>>& entries, bool compress) {
  CorvalinBase::ZipWriter writer;
  for (const auto& [name, data] : entries) writer.add(name, data, compress);
  return writer.finish();
}

// Only the first matching byte changes, by one bit ('A' becomes 'a'), so sizes and offsets hold.
// The search covers raw container bytes, names included, and compressed text may not match.
ByteBuffer damageEntry(ByteBuffer container, std::string_view needle) {
  const auto found = std::search(container.begin(), container.end(), needle.begin(), needle.end());
  if (found == container.end()) throw std::runtime_error("needle not in container");
  *found ^= 0x20;
  return container;
}

}  // namespace IWorkFixtures
