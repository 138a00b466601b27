// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CorvalinBase/Snappy.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "CorvalinBase/internal/ByteReader.h"

namespace CorvalinBase::Snappy {
namespace {

[[noreturn]] void fail() { throw Damaged(); }

struct Preamble {
  std::size_t length;      // the declared output length
  std::size_t headerSize;  // bytes taken by the varint
};

Preamble readPreamble(std::span<const std::uint8_t> block) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (;; ++i) {
    if (i == block.size()) fail();  // empty input, or the varint runs past the end
    const std::uint8_t byte = block[i];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) break;
    if (i == 4) fail();  // a fifth byte that announces a sixth
  }
  // Snappy blocks describe at most 2^32 - 1 bytes; a larger claim is refused whatever follows.
  if (value > 0xFFFFFFFFu) fail();
  const std::uint64_t rest = block.size() - (i + 1);
  // The densest element turns 3 input bytes into 64 output bytes; a preamble declaring more than
  // that can only end in a short output, so it is refused before anything is reserved for it.
  if (value * 3 > rest * 64) fail();
  return {static_cast<std::size_t>(value), i + 1};
}

// Copies of up to 16 bytes through fixed-size memcpy compile to single vector moves; they may write
// past the element's end, which is harmless as long as it stays inside the output: every byte is
// rewritten by its own element later, and an output that ends early is refused anyway.
inline void copy16(std::uint8_t* to, const std::uint8_t* from) noexcept {
  std::memcpy(to, from, 16);
}
inline void copy8(std::uint8_t* to, const std::uint8_t* from) noexcept { std::memcpy(to, from, 8); }
// 32 bytes, all loaded before any is stored, so the ranges may overlap: two vector registers
// where the target has them (a memcpy through a local array would go through the stack).
inline void copy32(std::uint8_t* to, const std::uint8_t* from) noexcept {
#if defined(__SSE2__)
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), low);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), high);
#else
  std::uint8_t block[32];
  std::memcpy(block, from, 32);
  std::memcpy(to, block, 32);
#endif
}

// Appends length bytes, each the one offset positions before it. The checks have been done:
// 0 < offset <= op - start and length <= end - op.
inline void copyFromOutput(std::uint8_t* op, std::size_t offset, std::size_t length,
                           const std::uint8_t* end) noexcept {
  const std::uint8_t* from = op - offset;
  const std::size_t room = static_cast<std::size_t>(end - op);
  if (offset >= length && room >= 64) {
    // The source ends before the destination starts, so the bytes that matter are read before
    // anything is stored over them; what lies past length is rewritten later. Two fixed 32-byte
    // moves cover every copy element (at most 64 bytes) without a loop.
    copy32(op, from);
    if (length > 32) copy32(op + 32, from + 32);
    return;
  }
  if (offset >= 16 && room >= 64) {
    // Each 16-byte step reads bytes at least 16 behind the ones it writes: already final.
    for (std::size_t i = 0; i < length; i += 16) copy16(op + i, from + i);
    return;
  }
  if (offset >= 8 && room >= 72) {
    for (std::size_t i = 0; i < length; i += 8) copy8(op + i, from + i);
    return;
  }
  if (room >= 80) {
    // A short pattern (offset below 8) is first written out until it spans at least 8 bytes:
    // each step copies 8 bytes from the pattern's start (loaded whole before the store, since
    // they overlap the destination), of which the first `distance` are right, and doubles the
    // distance. Then 8-byte steps from a multiple of the pattern behind finish the run.
    std::uint8_t* to = op;
    std::size_t distance = offset;
    while (distance < 8) {
      std::uint64_t pattern;
      std::memcpy(&pattern, from, 8);
      std::memcpy(to, &pattern, 8);
      to += distance;
      distance *= 2;
    }
    for (std::uint8_t* const stop = op + length; to < stop; to += 8) copy8(to, to - distance);
    return;
  }
  if (offset >= length) {
    std::memcpy(op, from, length);
    return;
  }
  if (offset == 1) {
    std::memset(op, *from, length);
    return;
  }
  // An overlapping copy repeats the last offset bytes. Copying from the pattern's start in chunks
  // as long as the distance already written keeps source and destination apart and doubles the
  // distance each time.
  std::uint8_t* to = op;
  while (length > 0) {
    const std::size_t chunk = std::min(length, static_cast<std::size_t>(to - from));
    std::memcpy(to, from, chunk);
    to += chunk;
    length -= chunk;
  }
}

// Reads the elements of a block from ip to ipEnd and hands each to out, the one place where tags
// are taken apart and the input's bounds are checked. out decides what an element does to the
// output and checks it against what has been produced:
//   bool shortLiteral(ip, inputLeft, length)  a literal of 1 to 60 bytes at ip, where inputLeft
//                                             bytes remain (not yet compared with length); may
//                                             take it on a fast path whose own conditions cover
//                                             every check (true) or leave it to literal (false)
//   void literal(ip, length)                  length input bytes, known to be there
//   void copy(offset, length)                 a back-reference
//   void finish()                             the input is used up
// A template, so that each use compiles to one loop with its output's steps inlined. out is taken
// by value: it is then a local whose address never escapes, so its position stays in a register
// (through a reference, every byte stored into the output could alias it and force a reload).
// What each tag byte says about its element: bits 0-7 the length (for a literal, only when the tag
// holds it: 0 when 1 to 4 bytes after the tag do), bits 8-10 the high bits of a one-byte-offset
// copy's offset, bits 11-13 how many bytes after the tag belong to a copy's offset. The three
// kinds of copy then take one path: their offset is the high bits plus the low `extra` bytes of
// one 4-byte load, with no branch on the kind (which varies from element to element).
constexpr std::array<std::uint16_t, 256> makeTagTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned tag = 0; tag < 256; ++tag) {
    const unsigned m = tag >> 2;
    unsigned length = 0;
    unsigned high = 0;
    unsigned extra = 0;
    switch (tag & 3) {
      case 0:
        length = m < 60 ? m + 1 : 0;
        break;
      case 1:
        length = (m & 7) + 4;
        high = tag >> 5;
        extra = 1;
        break;
      case 2:
        length = m + 1;
        extra = 2;
        break;
      default:
        length = m + 1;
        extra = 4;
        break;
    }
    table[tag] = static_cast<std::uint16_t>(length | (high << 8) | (extra << 11));
  }
  return table;
}
constexpr std::array<std::uint16_t, 256> tagTable = makeTagTable();
constexpr std::uint32_t lowBytes[5] = {0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF};

// Reads the elements of a block from ip to ipEnd and hands each to out, the one place where tags
// are taken apart and the input's bounds are checked. out decides what an element does to the
// output and checks it against what has been produced:
//   bool shortLiteral(ip, inputLeft, length)  a literal of 1 to 60 bytes at ip, where inputLeft
//                                             bytes remain (not yet compared with length); may
//                                             take it on a fast path whose own conditions cover
//                                             every check (true) or leave it to literal (false)
//   void literal(ip, length)                  length input bytes, known to be there
//   void copy(offset, length)                 a back-reference
//   void finish()                             the input is used up
// A template, so that each use compiles to one loop with its output's steps inlined. out is taken
// by value: it is then a local whose address never escapes, so its position stays in a register
// (through a reference, every byte stored into the output could alias it and force a reload).
template <class Output>
void readElements(const std::uint8_t* ip, const std::uint8_t* const ipEnd, Output out) {
  using internal::loadLE32;
  while (ip < ipEnd) {
    const std::uint32_t tag = *ip++;
    const std::uint32_t entry = tagTable[tag];
    if ((tag & 3) == 0) {
      std::size_t length = entry & 0xFF;
      if (length != 0) {
        if (out.shortLiteral(ip, static_cast<std::size_t>(ipEnd - ip), length)) {
          ip += length;
          continue;
        }
      } else {
        const std::size_t extra = (tag >> 2) - 59;  // 1 to 4 bytes hold length - 1
        if (static_cast<std::size_t>(ipEnd - ip) < extra) fail();
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < extra; ++k)
          value |= static_cast<std::uint32_t>(ip[k]) << (8 * k);
        ip += extra;
        length = static_cast<std::size_t>(value) + 1;
      }
      if (length > static_cast<std::size_t>(ipEnd - ip)) fail();
      out.literal(ip, length);
      ip += length;
      continue;
    }
    const std::size_t extra = entry >> 11;
    std::uint32_t low;
    if (ipEnd - ip >= 4) {
      low = loadLE32(ip) & lowBytes[extra];
    } else {  // the last bytes of the block: no 4-byte load past its end
      if (static_cast<std::size_t>(ipEnd - ip) < extra) fail();
      low = 0;
      for (std::size_t k = 0; k < extra; ++k) low |= static_cast<std::uint32_t>(ip[k]) << (8 * k);
    }
    ip += extra;
    out.copy(static_cast<std::size_t>(entry & 0x700) + low, entry & 0xFF);
  }
  out.finish();
}

// Writes the elements into [start, end), the declared length.
class Writer {
 public:
  Writer(std::uint8_t* start, std::uint8_t* end) noexcept : start_(start), op_(start), end_(end) {}

  bool shortLiteral(const std::uint8_t* ip, std::size_t inputLeft, std::size_t length) noexcept {
    const auto room = static_cast<std::size_t>(end_ - op_);
    if (length <= 16 && inputLeft >= 16 && room >= 16) {
      copy16(op_, ip);
      op_ += length;
      return true;
    }
    if (inputLeft >= 64 && room >= 64) {  // up to 60 bytes: one fixed-size copy
      std::memcpy(op_, ip, 64);
      op_ += length;
      return true;
    }
    return false;
  }
  void literal(const std::uint8_t* ip, std::size_t length) {
    // A literal that passes the declared length could only end in a wrong final length.
    if (length > static_cast<std::size_t>(end_ - op_)) fail();
    std::memcpy(op_, ip, length);
    op_ += length;
  }
  void copy(std::size_t offset, std::size_t length) {
    // offset - 1 wraps for offset 0: one comparison refuses 0 and anything before the start.
    if (offset - 1 >= static_cast<std::size_t>(op_ - start_) ||
        length > static_cast<std::size_t>(end_ - op_)) {
      fail();
    }
    copyFromOutput(op_, offset, length, end_);
    op_ += length;
  }
  void finish() const {
    if (op_ != end_) fail();
  }

 private:
  std::uint8_t* const start_;
  std::uint8_t* op_;
  std::uint8_t* const end_;
};

// The Writer's checks without an output: what the elements would produce is only counted.
class Counter {
 public:
  explicit Counter(std::size_t declared) noexcept : declared_(declared) {}

  static bool shortLiteral(const std::uint8_t*, std::size_t, std::size_t) noexcept { return false; }
  void literal(const std::uint8_t*, std::size_t length) {
    if (length > declared_ - produced_) fail();
    produced_ += length;
  }
  void copy(std::size_t offset, std::size_t length) {
    if (offset - 1 >= produced_ || length > declared_ - produced_) fail();
    produced_ += length;
  }
  void finish() const {
    if (produced_ != declared_) fail();
  }

 private:
  const std::size_t declared_;
  std::size_t produced_ = 0;
};

void decodeElements(const std::uint8_t* ip, const std::uint8_t* ipEnd, std::uint8_t* start,
                    std::uint8_t* end) {
  readElements(ip, ipEnd, Writer(start, end));
}

void checkElements(const std::uint8_t* ip, const std::uint8_t* ipEnd, std::size_t declared) {
  readElements(ip, ipEnd, Counter(declared));
}

}  // namespace

std::size_t decompressedLength(std::span<const std::uint8_t> block) {
  return readPreamble(block).length;
}

void check(std::span<const std::uint8_t> block) {
  const Preamble preamble = readPreamble(block);
  checkElements(block.data() + preamble.headerSize, block.data() + block.size(), preamble.length);
}

void decompressInto(std::span<const std::uint8_t> block, std::span<std::uint8_t> output) {
  const Preamble preamble = readPreamble(block);
  if (preamble.length != output.size()) fail();
  decodeElements(block.data() + preamble.headerSize, block.data() + block.size(), output.data(),
                 output.data() + output.size());
}

ByteBuffer decompress(std::span<const std::uint8_t> block) {
  const Preamble preamble = readPreamble(block);
  ByteBuffer output(preamble.length);
  decodeElements(block.data() + preamble.headerSize, block.data() + block.size(), output.data(),
                 output.data() + output.size());
  return output;
}

}  // namespace CorvalinBase::Snappy
