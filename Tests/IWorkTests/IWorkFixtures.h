// SPDX-License-Identifier: GPL-3.0-or-later
// Builders for iWork test material: protobuf-encoded records (through the protobuf library and the
// test schema), Snappy chunks (through the snappy library) and ZIP containers (through ZipWriter).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvalinBase/Bytes.h"
#include "IWorkTestSchema.pb.h"

namespace IWorkFixtures {

using CorvalinBase::ByteBuffer;

ByteBuffer bytesOf(std::string_view text);
std::string encode(const google::protobuf::MessageLite& message);

// A raw Snappy block made by the snappy library.
ByteBuffer snappyCompress(std::string_view data);

// One archive record: header (identifier, one descriptor per payload) then the payloads.
struct Payload {
  std::optional<std::uint32_t> type;
  std::string bytes;
};
std::string record(std::optional<std::uint64_t> id, const std::vector<Payload>& payloads);
std::string record(std::uint64_t id, std::uint32_t type, const std::string& message);

// The ".iwa" file of a record stream: chunk framing around Snappy blocks of at most chunkSize
// bytes of the stream each.
ByteBuffer iwaFile(std::string_view stream, std::size_t chunkSize = 65536);
ByteBuffer chunk(const ByteBuffer& snappyBlock, std::uint8_t type = 0);

// A Document message with a title and, optionally, a reference to another object.
std::string documentMessage(std::string_view title, std::optional<std::uint64_t> root = {});

// A ZIP container (entries stored unless compress) built with ZipWriter.
ByteBuffer zipOf(const std::vector<std::pair<std::string, ByteBuffer>>& entries,
                 bool compress = false);

// The container with the first occurrence of needle's bytes flipped, so extracting the entry that
// holds them fails its CRC-32 check.
ByteBuffer damageEntry(ByteBuffer container, std::string_view needle);

}  // namespace IWorkFixtures
