// SPDX-License-Identifier: LGPL-2.1-or-later
// Snappy: decompression of one raw Snappy block (a varint length preamble followed by literal and
// copy elements; no framing format, no checksums). The system only reads Snappy; it never writes it.
//
// Ownership: decompress returns a new buffer owned by the caller; decompressInto writes into memory
// the caller owns. Inputs are only read during the call.
//
// Thread safety: pure functions without state; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "CorvalinBase/Bytes.h"

namespace CorvalinBase::Snappy {

// The only error: the block is malformed. It carries nothing that tells which malformation it was.
class Damaged final : public std::runtime_error {
 public:
  Damaged() : std::runtime_error("damaged Snappy block") {}
  friend bool operator==(const Damaged&, const Damaged&) noexcept { return true; }
};

// Decompresses one block into a new buffer of exactly the length its preamble declares.
// Throws Damaged when the input is empty, the preamble is truncated or longer than 5 bytes, an
// element's length, offset or literal bytes run past the input, a copy has offset 0 or reaches
// before the start of the output, the output would exceed the declared length, or the output ends
// shorter than declared. A declared length above 2^32 - 1, or one the input could never produce
// (more than 64 output bytes per 3 input bytes, the densest element), is refused up front as
// Damaged, so a forged preamble never reserves memory.
// Memory budget: the output (at most 22 times the block's size) and nothing else. No partial
// output is returned.
[[nodiscard]] ByteBuffer decompress(std::span<const std::uint8_t> block);

// The length the block's preamble declares, without decoding the elements. Throws Damaged when the
// preamble is truncated or over-long, declares more than 2^32 - 1, or more than the block could
// ever produce.
[[nodiscard]] std::size_t decompressedLength(std::span<const std::uint8_t> block);

// Runs every check of decompress without producing anything: Throws Damaged exactly when
// decompress would. Lets a caller confirm a large declared length before reserving it.
void check(std::span<const std::uint8_t> block);

// Decompresses one block into output, whose size must be decompressedLength(block); lets a caller
// place several blocks side by side in one buffer. Fails as decompress does, and also when
// output's size differs from the declared length. On failure output holds unspecified bytes.
void decompressInto(std::span<const std::uint8_t> block, std::span<std::uint8_t> output);

}  // namespace CorvalinBase::Snappy
