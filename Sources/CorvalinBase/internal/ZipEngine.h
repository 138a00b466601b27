// SPDX-License-Identifier: LGPL-2.1-or-later
// The DEFLATE engines behind Deflate and the ZIP reader and writer, for use inside the ZIP
// component, its fuzz targets and its benchmarks.
//
// Inflation streams: compressed bytes are pulled in pieces and the output is handed on in pieces
// through one reusable scratch buffer per thread, so memory does not grow with the stream. The
// fast decoder (ISA-L) does the work; whenever it stops short of the end of the stream, zlib runs
// the same input from the start, skips what was already handed on, and names the outcome, so
// failures read the same whichever decoder found them. Streams of at most a few MiB whose size is
// known are decoded whole by libdeflate first, into buffers from a bounded per-thread pool; only a
// complete stream is taken from it, anything else goes the streaming way. zlib alone
// (inflateStreaming) is the oracle the fuzz target compares against.
//
// Compression: libdeflate one-shot for whatever fits in memory, libdeflate in blocks on every
// core for entries too large to hold (bounded memory), and a first-block test that stores data
// which does not compress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "CorvalinBase/Bytes.h"

namespace CorvalinBase::internal {

enum class InflateOutcome {
  ok,
  badData,      // "deflate data"
  truncated,    // "truncated deflate data"
  unavailable,  // "compression unavailable"
  tooLarge,     // more output than the limit allows
};

// The most output a DEFLATE stream of inputSize bytes can produce: a length-258 match coded in
// two bits is the densest symbol the format has.
[[nodiscard]] std::size_t deflateExpansionBound(std::size_t inputSize) noexcept;

// The input bytes at offset: the source's own memory, or bytes it read into scratch; at least one
// while offset is below the input's size. Throws to abandon the stream (a file that shrank
// underneath).
using InflateInput = std::function<std::span<const std::uint8_t>(std::uint64_t offset,
                                                                std::span<std::uint8_t> scratch)>;
// Receives the output in order, piece by piece; the span is valid only during the call.
using InflateOutput = std::function<void(std::span<const std::uint8_t>)>;

// Inflates inputSize bytes pulled from input, handing the output to output. With limit, stops
// with tooLarge once more than limit bytes would be produced (the first limit bytes have been
// handed on). Bytes after the end of the stream are ignored. Exceptions of input and output pass
// through. Memory: one scratch set per thread and nesting depth, about 450 KiB, reused.
[[nodiscard]] InflateOutcome inflateStream(const InflateInput& input, std::uint64_t inputSize,
                                           std::optional<std::uint64_t> limit,
                                           const InflateOutput& output);

// The largest piece a stream hands on at once (the size of a scratch buffer).
inline constexpr std::size_t largestPiece = 256 * 1024;

// A stream pulled piece by piece instead of pushed: the engine behind inflateStream and
// copyStream, with the same decoders, fallback, outcomes and memory, for a caller that advances
// several streams in turn on one thread. It holds one of the thread's scratch sets from
// construction to destruction, so it is made, used and destroyed on one thread.
class StreamPull {
 public:
  enum class Mode {
    stored,    // the input bytes themselves
    deflated,  // ISA-L, then zlib from the start where ISA-L stops short
    zlibOnly,  // zlib alone: the oracle the fast path must agree with
  };
  // pieceLimit (at most largestPiece) caps each piece. With limit, the stream stops with
  // tooLarge once more than limit bytes would be produced (the first limit bytes are handed on).
  // sizeHint, the size the stream is said to inflate to, lets a deflated stream whose input and
  // hint are both at most a few MiB be decoded in one call (libdeflate) into a bounded buffer from
  // the thread's pool; the hint never sizes anything past that bound, and a stream that does not
  // decode completely within it goes to the streaming decoders from its start, so the outcome is
  // the same whatever the hint says.
  StreamPull(InflateInput input, std::uint64_t inputSize, Mode mode,
             std::optional<std::uint64_t> limit = std::nullopt,
             std::size_t pieceLimit = largestPiece,
             std::optional<std::uint64_t> sizeHint = std::nullopt);
  StreamPull(const StreamPull&) = delete;
  StreamPull& operator=(const StreamPull&) = delete;
  ~StreamPull();

  // The next piece of output, valid until the next call; an empty span once the stream has
  // ended, after which outcome() says how (a stored stream always ends ok, short input or not).
  // Exceptions of input pass through, and the stream is then over.
  [[nodiscard]] std::span<const std::uint8_t> next();
  [[nodiscard]] InflateOutcome outcome() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Hands inputSize bytes pulled from input on to output unchanged, through the thread's scratch.
void copyStream(const InflateInput& input, std::uint64_t inputSize, const InflateOutput& output);

// Lends one of the thread's scratch buffers (256 KiB, contents undefined) for the call.
void withScratch(const std::function<void(std::span<std::uint8_t>)>& use);

// inflateStream over bytes in memory, appended to out (replaced). sizeHint reserves capacity,
// capped by the deflate expansion bound, the limit and a fixed ceiling.
[[nodiscard]] InflateOutcome inflateInto(std::span<const std::uint8_t> data, std::size_t sizeHint,
                                         std::optional<std::size_t> limit, ByteBuffer& out);

// zlib alone, with the same outcomes; the fast path must agree with it.
[[nodiscard]] InflateOutcome inflateStreaming(std::span<const std::uint8_t> data,
                                              std::size_t sizeHint,
                                              std::optional<std::size_t> limit, ByteBuffer& out);

// The DEFLATE stream of data when it is strictly shorter than data, else nothing (the caller
// stores the data). Data longer than a first block whose first block does not compress is stored
// without compressing the rest; otherwise the first block's stream is kept and joined to the
// rest's (the rest starting without the history before it), so nothing is compressed twice. Throws ZipError::corrupt("compression unavailable") when no encoder
// can be set up.
[[nodiscard]] std::optional<ByteView> deflateIfSmaller(std::span<const std::uint8_t> data);

// How much of an entry the first-block test compresses.
inline constexpr std::size_t firstBlockSize = 128 * 1024;

// Whether the first block of an entry (at most firstBlockSize bytes) saves enough when
// compressed to be worth compressing the whole entry.
[[nodiscard]] bool firstBlockCompresses(std::span<const std::uint8_t> block);

// Reads up to buffer.size() bytes of an input at offset and returns how many: fewer only at its
// end (a file that shrank while it was read).
using BlockRead = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> buffer)>;

// The raw DEFLATE stream of an input too large to hold in memory, compressed on every core (at
// most 8) in bounded memory. The input is read on the calling thread in blocks of 2 MiB, each
// handed to seen (for its CRC-32) as it is read; the blocks of one round are compressed side by
// side, each by libdeflate as a stream of its own, and every stream but the last is reopened (its
// final bit cleared, an empty stored block appended up to a byte boundary, as a sync flush ends),
// so that the compressed blocks joined in order are one stream. The compressed pieces go to output
// in order. Reads until size bytes or the input's end; returns the bytes read. Throws
// ZipError::corrupt("compression unavailable") when no encoder can be set up; exceptions of read,
// seen and output pass through. Memory: about 5 MiB per thread.
std::uint64_t deflateInBlocks(const BlockRead& read, std::uint64_t size, const InflateOutput& seen,
                              const InflateOutput& output);

}  // namespace CorvalinBase::internal
