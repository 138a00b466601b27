// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CorvalinBase/internal/ZipEngine.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <bitset>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "CorvalinBase/ZipArchive.h"

namespace CorvalinBase::internal {
namespace {

// Output and input pass through scratch buffers of this size: large enough that the decoder runs
// in long stretches, small enough to stay in the core's cache while the caller checksums them.
constexpr std::size_t scratchSize = 256 * 1024;
// The most capacity reserved up front from a hint: beyond it the output grows as it comes, so a
// forged size in a container never reserves much by itself.
constexpr std::size_t reserveCap = std::size_t{64} << 20;
// libdeflate's level 5 still compresses the mixed benchmark corpus a little tighter than zlib's
// default level 6, at about three times its speed; level 4 is looser than zlib
// (bench/ZipBench.cpp).
constexpr int compressionLevel = 5;

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};
struct CompressorFree {
  void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

// One engine state per thread, kept across calls: setting up a compressor costs more than
// compressing a small entry.
libdeflate_compressor* threadCompressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> c(
      libdeflate_alloc_compressor(compressionLevel));
  return c.get();
}

// The decoder state and both scratch buffers, allocated once per thread and reused for every
// stream: fresh buffers per entry would be faulted in again each time. Allocated without
// initialisation (the decoder's init sets what it reads; the buffers are written before read).
struct Scratch {
  std::unique_ptr<inflate_state> isal{new inflate_state};
  std::unique_ptr<std::uint8_t[]> in{new std::uint8_t[scratchSize]};
  std::unique_ptr<std::uint8_t[]> out{new std::uint8_t[scratchSize]};
};

// A scratch set taken from the thread's pool for one stream and given back after it; an output
// callback that inflates another stream on the same thread takes a second set.
class ScratchLease {
 public:
  ScratchLease() {
    if (pool().empty()) {
      scratch_ = std::make_unique<Scratch>();
    } else {
      scratch_ = std::move(pool().back());
      pool().pop_back();
    }
  }
  ~ScratchLease() {
    // Kept for the next stream: nested streams hold a few sets at once, and a thread advancing
    // entries side by side holds one per lane (sixteen at most), taking a fresh one per entry.
    if (pool().size() < 20) pool().push_back(std::move(scratch_));
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch& operator*() const noexcept { return *scratch_; }
  Scratch* operator->() const noexcept { return scratch_.get(); }

 private:
  static std::vector<std::unique_ptr<Scratch>>& pool() {
    thread_local std::vector<std::unique_ptr<Scratch>> scratch;
    return scratch;
  }
  std::unique_ptr<Scratch> scratch_;
};

// Whole-stream decoding. libdeflate decodes a stream in one call about 1.5 times as fast as
// ISA-L's streaming decoder on the benchmark corpus, but it needs all the input at once and room
// for all the output. Streams whose compressed bytes and declared size both fit wholeStreamMost
// are decoded that way; the declared size only picks the buffer, so a size that lies costs one
// failed attempt within the bound, after which the streaming decoders start from the beginning
// and give the outcome, exactly as for any other stream.
constexpr std::size_t wholeStreamMost = std::size_t{4} << 20;
// The unit whole-stream buffers are lent in.
constexpr std::size_t wholeStreamLeast = std::size_t{64} << 10;
// The memory a thread keeps for whole-stream decoding: the input and output of the streams it
// decodes whole at once.
constexpr std::size_t wholeStreamBudget = std::size_t{16} << 20;

libdeflate_decompressor* threadDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(
      libdeflate_alloc_decompressor());
  return d.get();
}

// A stretch of the thread's whole-stream arena, lent for one stream and given back when the lease
// ends. The arena is one allocation of wholeStreamBudget bytes per thread, made on first use and
// kept for the thread's life: its pages are faulted in once, however many entries come and go,
// and never zero-filled (the decoder writes what is read). It is lent in granules, first fit;
// when no stretch is free (a caller holding many streams at once), the stream is decoded
// streaming instead.
class WholeBuffer {
 public:
  WholeBuffer() = default;
  WholeBuffer(WholeBuffer&& other) noexcept
      : first_(other.first_), count_(std::exchange(other.count_, 0)) {}
  WholeBuffer& operator=(WholeBuffer&& other) noexcept {
    if (this != &other) {
      giveBack();
      first_ = other.first_;
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~WholeBuffer() { giveBack(); }

  // A stretch of at least size bytes, or an empty lease when size is past wholeStreamMost or no
  // stretch that long is free.
  static WholeBuffer take(std::uint64_t size) {
    if (size > wholeStreamMost) return {};
    Arena& arena = threadArena();
    if (!arena.bytes) arena.bytes.reset(new (std::nothrow) std::uint8_t[wholeStreamBudget]);
    if (!arena.bytes) return {};
    const std::size_t count =
        std::max<std::size_t>(1, (static_cast<std::size_t>(size) + granule - 1) / granule);
    std::size_t run = 0;
    for (std::size_t i = 0; i < granules; ++i) {
      run = arena.used[i] ? 0 : run + 1;
      if (run == count) {
        WholeBuffer lease;
        lease.first_ = i + 1 - count;
        lease.count_ = count;
        for (std::size_t j = lease.first_; j <= i; ++j) arena.used[j] = true;
        return lease;
      }
    }
    return {};
  }

  explicit operator bool() const noexcept { return count_ != 0; }
  std::uint8_t* data() const noexcept { return threadArena().bytes.get() + first_ * granule; }
  std::size_t capacity() const noexcept { return count_ * granule; }

 private:
  static constexpr std::size_t granule = wholeStreamLeast;
  static constexpr std::size_t granules = wholeStreamBudget / granule;
  struct Arena {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::bitset<granules> used;
  };
  static Arena& threadArena() {
    thread_local Arena arena;
    return arena;
  }
  void giveBack() noexcept {
    Arena& arena = threadArena();
    for (std::size_t j = first_; j < first_ + count_; ++j) arena.used[j] = false;
    count_ = 0;
  }

  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

std::size_t deflateExpansionBound(std::size_t inputSize) noexcept {
  constexpr std::size_t ratio = 1032;
  if (inputSize > (std::numeric_limits<std::size_t>::max() - 1024) / ratio) {
    return std::numeric_limits<std::size_t>::max();
  }
  return inputSize * ratio + 1024;
}

struct StreamPull::State {
  State(InflateInput input, std::uint64_t inputSize, Mode mode, std::optional<std::uint64_t> limit,
        std::size_t pieceLimit, std::optional<std::uint64_t> sizeHint)
      : input(std::move(input)),
        inputSize(inputSize),
        limit(limit),
        pieceLimit(std::clamp<std::size_t>(pieceLimit, 1, scratchSize)),
        sizeHint(sizeHint) {
    switch (mode) {
      case Mode::stored:
        phase = Phase::stored;
        break;
      case Mode::deflated:
        if (sizeHint && *sizeHint <= wholeStreamMost && inputSize <= wholeStreamMost) {
          phase = Phase::whole;
        } else {
          startFast();
        }
        break;
      case Mode::zlibOnly:
        phase = Phase::zlib;
        break;
    }
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (zlibOpen) inflateEnd(&zlib);
  }

  // whole: decode the stream in one call (once); serve: hand on what it made.
  enum class Phase { stored, whole, serve, fast, zlib, over };

  // The thread's scratch set, taken on first use: a stream decoded whole never needs one.
  Scratch& scratch() {
    if (!lease) lease.emplace();
    return **lease;
  }

  void startFast() {
    phase = Phase::fast;
    isal_inflate_init(scratch().isal.get());
    scratch().isal->crc_flag = ISAL_DEFLATE;
  }

  void end(InflateOutcome how) {
    phase = Phase::over;
    outcome = how;
  }

  // The part of the current decoder's next size bytes of output not yet handed on, within the
  // limit; when the limit is passed the stream ends as tooLarge.
  std::span<const std::uint8_t> deliver(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t start = produced;
    produced += size;
    std::uint64_t to = produced;
    if (limit && to > *limit) {
      to = *limit;
      end(InflateOutcome::tooLarge);
    }
    const std::uint64_t from = std::max(start, delivered);
    if (from >= to) return {};
    delivered = to;
    return {data + (from - start), static_cast<std::size_t>(to - from)};
  }

  // The fast decoder stopped short of the end: zlib decides what the stream is, from its start,
  // handing on only what comes after the output already delivered.
  void fallBack() {
    phase = Phase::zlib;
    consumed = 0;
    produced = 0;
  }

  // The whole stream in one call into a buffer sized from the hint. Anything short of a complete
  // stream within the buffer (a hint too small, bad or short data, no buffer left in the budget)
  // hands the stream to the streaming decoders from its start, which decide the outcome.
  void stepWhole() {
    libdeflate_decompressor* decompressor = threadDecompressor();
    WholeBuffer out = decompressor ? WholeBuffer::take(*sizeHint) : WholeBuffer();
    WholeBuffer in = out ? WholeBuffer::take(inputSize) : WholeBuffer();
    if (!in) {
      startFast();
      return;
    }
    const auto size = static_cast<std::size_t>(inputSize);
    std::span<const std::uint8_t> data;
    std::size_t got = 0;
    while (got < size) {
      const auto piece = input(got, {in.data() + got, size - got});
      if (piece.empty()) break;
      const std::size_t used = std::min(piece.size(), size - got);
      if (got == 0 && used == size) {  // all of it at once, possibly in place
        data = piece.first(used);
        got = used;
        break;
      }
      if (piece.data() != in.data() + got) std::memmove(in.data() + got, piece.data(), used);
      got += used;
    }
    if (data.empty()) data = {in.data(), got};
    std::size_t made = 0;
    const libdeflate_result result = libdeflate_deflate_decompress_ex(
        decompressor, data.data(), data.size(), out.data(), out.capacity(), nullptr, &made);
    if (result != LIBDEFLATE_SUCCESS) {
      startFast();
      return;
    }
    whole = std::move(out);
    wholeSize = made;
    phase = Phase::serve;
  }

  std::span<const std::uint8_t> stepServe() {
    if (served >= wholeSize) {
      end(InflateOutcome::ok);
      return {};
    }
    const std::size_t size = std::min(pieceLimit, wholeSize - served);
    const std::uint8_t* from = whole.data() + served;
    served += size;
    return deliver(from, size);
  }

  std::span<const std::uint8_t> stepStored() {
    if (consumed >= inputSize) {
      end(InflateOutcome::ok);
      return {};
    }
    const auto piece = input(consumed, {scratch().in.get(), pieceLimit});
    if (piece.empty()) {
      end(InflateOutcome::ok);
      return {};
    }
    const std::size_t size = std::min<std::uint64_t>({piece.size(), inputSize - consumed, pieceLimit});
    consumed += size;
    return deliver(piece.data(), size);
  }

  std::span<const std::uint8_t> stepFast() {
    inflate_state* state = scratch().isal.get();
    if (state->avail_in == 0 && consumed < inputSize) {
      const auto piece = input(consumed, {scratch().in.get(), scratchSize});
      if (piece.empty()) {
        fallBack();
        return {};
      }
      const std::size_t size =
          std::min<std::uint64_t>({piece.size(), inputSize - consumed, UINT32_MAX});
      state->next_in = const_cast<std::uint8_t*>(piece.data());
      state->avail_in = static_cast<std::uint32_t>(size);
      consumed += size;
    }
    state->next_out = scratch().out.get();
    state->avail_out = static_cast<std::uint32_t>(pieceLimit);
    const std::uint32_t inBefore = state->avail_in;
    const int status = isal_inflate(state);
    const std::size_t made = pieceLimit - state->avail_out;
    const auto piece = deliver(scratch().out.get(), made);
    if (phase == Phase::over) return piece;
    const bool inputUsedUp = state->avail_in == 0 && consumed >= inputSize;
    if (status < 0) {
      fallBack();
    } else if (state->block_state == ISAL_BLOCK_FINISH) {
      end(InflateOutcome::ok);
    } else if (made == 0 && (inputUsedUp || state->avail_in == inBefore)) {
      fallBack();
    }
    return piece;
  }

  std::span<const std::uint8_t> stepZlib() {
    if (!zlibOpen) {
      if (inflateInit2(&zlib, -MAX_WBITS) != Z_OK) {
        end(InflateOutcome::unavailable);
        return {};
      }
      zlibOpen = true;
    }
    if (zlib.avail_in == 0 && consumed < inputSize) {
      const auto piece = input(consumed, {scratch().in.get(), scratchSize});
      if (piece.empty()) {
        end(InflateOutcome::truncated);
        return {};
      }
      const std::size_t size =
          std::min<std::uint64_t>({piece.size(), inputSize - consumed, UINT_MAX});
      zlib.next_in = const_cast<Bytef*>(piece.data());
      zlib.avail_in = static_cast<uInt>(size);
      consumed += size;
    }
    zlib.next_out = scratch().out.get();
    zlib.avail_out = static_cast<uInt>(pieceLimit);
    const uInt inBefore = zlib.avail_in;
    const int status = inflate(&zlib, Z_NO_FLUSH);
    const std::size_t made = pieceLimit - zlib.avail_out;
    const auto piece = deliver(scratch().out.get(), made);
    if (phase == Phase::over) return piece;
    const bool inputUsedUp = zlib.avail_in == 0 && consumed >= inputSize;
    if (status == Z_STREAM_END) {
      end(InflateOutcome::ok);
    } else if (status == Z_MEM_ERROR) {
      end(InflateOutcome::unavailable);
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      end(InflateOutcome::badData);
    } else if (made == 0 && (inputUsedUp || zlib.avail_in == inBefore)) {
      end(InflateOutcome::truncated);
    }
    return piece;
  }

  InflateInput input;
  std::uint64_t inputSize;
  std::optional<std::uint64_t> limit;
  std::size_t pieceLimit;
  std::optional<std::uint64_t> sizeHint;
  std::optional<ScratchLease> lease;
  WholeBuffer whole;          // the output of a whole-stream decode
  std::size_t wholeSize = 0;  // bytes of it
  std::size_t served = 0;     // bytes of it handed to deliver
  Phase phase = Phase::over;
  std::uint64_t consumed = 0;   // input handed to the current decoder
  std::uint64_t produced = 0;   // output of the current decoder, handed on or not
  std::uint64_t delivered = 0;  // output handed on, whichever decoder made it
  z_stream zlib{};
  bool zlibOpen = false;
  InflateOutcome outcome = InflateOutcome::ok;
};

StreamPull::StreamPull(InflateInput input, std::uint64_t inputSize, Mode mode,
                       std::optional<std::uint64_t> limit, std::size_t pieceLimit,
                       std::optional<std::uint64_t> sizeHint)
    : state_(std::make_unique<State>(std::move(input), inputSize, mode, limit, pieceLimit,
                                     sizeHint)) {}

StreamPull::~StreamPull() = default;

std::span<const std::uint8_t> StreamPull::next() {
  State& s = *state_;
  try {
    while (s.phase != State::Phase::over) {
      std::span<const std::uint8_t> piece;
      switch (s.phase) {
        case State::Phase::stored:
          piece = s.stepStored();
          break;
        case State::Phase::whole:
          s.stepWhole();
          break;
        case State::Phase::serve:
          piece = s.stepServe();
          break;
        case State::Phase::fast:
          piece = s.stepFast();
          break;
        case State::Phase::zlib:
          piece = s.stepZlib();
          break;
        case State::Phase::over:
          break;
      }
      if (!piece.empty()) return piece;
    }
  } catch (...) {
    s.phase = State::Phase::over;
    throw;
  }
  return {};
}

InflateOutcome StreamPull::outcome() const noexcept { return state_->outcome; }

namespace {

InflateOutcome drain(StreamPull& pull, const InflateOutput& output) {
  for (auto piece = pull.next(); !piece.empty(); piece = pull.next()) output(piece);
  return pull.outcome();
}

}  // namespace

InflateOutcome inflateStream(const InflateInput& input, std::uint64_t inputSize,
                             std::optional<std::uint64_t> limit, const InflateOutput& output) {
  StreamPull pull(input, inputSize, StreamPull::Mode::deflated, limit);
  return drain(pull, output);
}

void copyStream(const InflateInput& input, std::uint64_t inputSize, const InflateOutput& output) {
  StreamPull pull(input, inputSize, StreamPull::Mode::stored);
  (void)drain(pull, output);
}

void withScratch(const std::function<void(std::span<std::uint8_t>)>& use) {
  ScratchLease scratch;
  use({scratch->in.get(), scratchSize});
}

namespace {

InflateInput memoryInput(std::span<const std::uint8_t> data) {
  return [data](std::uint64_t offset, std::span<std::uint8_t>) {
    return data.subspan(static_cast<std::size_t>(offset));
  };
}

void reserveFor(ByteBuffer& out, std::size_t inputSize, std::size_t sizeHint,
                std::optional<std::size_t> limit) {
  std::size_t capacity = std::min({sizeHint, deflateExpansionBound(inputSize), reserveCap});
  if (limit) capacity = std::min(capacity, *limit);
  out.reserve(capacity);
}

}  // namespace

InflateOutcome inflateInto(std::span<const std::uint8_t> data, std::size_t sizeHint,
                           std::optional<std::size_t> limit, ByteBuffer& out) {
  out.clear();
  reserveFor(out, data.size(), sizeHint, limit);
  StreamPull pull(memoryInput(data), data.size(), StreamPull::Mode::deflated, limit, largestPiece,
                  sizeHint);
  return drain(pull, [&out](std::span<const std::uint8_t> piece) {
    out.insert(out.end(), piece.begin(), piece.end());
  });
}

InflateOutcome inflateStreaming(std::span<const std::uint8_t> data, std::size_t sizeHint,
                                std::optional<std::size_t> limit, ByteBuffer& out) {
  out.clear();
  reserveFor(out, data.size(), sizeHint, limit);
  StreamPull pull(memoryInput(data), data.size(), StreamPull::Mode::zlibOnly, limit);
  return drain(pull, [&out](std::span<const std::uint8_t> piece) {
    out.insert(out.end(), piece.begin(), piece.end());
  });
}

namespace {

// A complete DEFLATE stream (at stream[0, made)) made into a run of blocks that another stream
// can follow: its last block's final bit cleared, and an empty stored block after it up to the
// next byte boundary (as a sync flush ends); made grows by at most 5 bytes, for which stream has
// room. zlib walks the stream block by block to find the last block's header and the bit where
// the stream ends; the output it decodes on the way is dropped.
bool reopenStream(std::uint8_t* stream, std::size_t& made) noexcept {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  z.next_in = stream;
  z.avail_in = static_cast<uInt>(made);
  std::uint64_t header = 0;  // the bit where the block being decoded starts
  int status = Z_OK;
  for (;;) {
    std::uint8_t dropped[16384];
    z.next_out = dropped;
    z.avail_out = sizeof dropped;
    const uInt before = z.avail_in;
    status = inflate(&z, Z_BLOCK);
    // Just past the last block's end (zlib says so before it reports the stream's end).
    const bool ended = status == Z_STREAM_END || (z.data_type & (128 | 64)) == (128 | 64);
    if (ended || (status != Z_OK && status != Z_BUF_ERROR)) break;
    if (status == Z_BUF_ERROR && z.avail_in == before && z.avail_out == sizeof dropped) break;
    // Just past the end of a block that is not the last: the next block's header starts here.
    if ((z.data_type & 128) != 0) {
      header = (made - z.avail_in) * std::uint64_t{8} - (z.data_type & 7);
    }
  }
  const bool ended = status == Z_STREAM_END || (z.data_type & (128 | 64)) == (128 | 64);
  const std::size_t used = made - z.avail_in;
  const int spare = z.data_type & 7;  // bits after the end in the last byte used
  inflateEnd(&z);
  if (!ended || used == 0 || header >= used * std::uint64_t{8}) return false;
  stream[header / 8] &= static_cast<std::uint8_t>(~(1u << (header % 8)));
  // The stored block's header is three zero bits, then zeros up to the byte boundary.
  if (spare != 0) stream[used - 1] &= static_cast<std::uint8_t>((1u << (8 - spare)) - 1);
  made = used;
  if (spare < 3) stream[made++] = 0;
  for (const std::uint8_t byte : {0x00, 0x00, 0xFF, 0xFF}) stream[made++] = byte;
  return true;
}

}  // namespace

bool firstBlockCompresses(std::span<const std::uint8_t> block) {
  libdeflate_compressor* c = threadCompressor();
  if (c == nullptr) throw ZipError::corrupt("compression unavailable");
  block = block.first(std::min(block.size(), firstBlockSize));
  thread_local std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[firstBlockSize]);
  // Already-compressed formats (JPEG, MP4, ZIP) still shave a percent or two off a block; that is
  // not worth compressing gigabytes for, while anything that really compresses saves far more.
  const std::size_t worthIt = block.size() - block.size() / 32;
  return libdeflate_deflate_compress(c, block.data(), block.size(), out.get(), worthIt) != 0;
}

std::optional<ByteView> deflateIfSmaller(std::span<const std::uint8_t> data) {
  libdeflate_compressor* c = threadCompressor();
  if (c == nullptr) throw ZipError::corrupt("compression unavailable");
  if (data.empty()) return std::nullopt;
  // Not zeroed: the compressor writes what is kept.
  std::shared_ptr<std::uint8_t[]> out = std::make_shared_for_overwrite<std::uint8_t[]>(data.size());
  std::size_t size = 0;
  if (data.size() > firstBlockSize) {
    // The first block is compressed on its own to see whether the rest is worth compressing; when
    // it is, that stream is kept and the rest follows it, so no byte is compressed twice.
    const std::size_t worthIt = firstBlockSize - firstBlockSize / 32;
    size = libdeflate_deflate_compress(c, data.data(), firstBlockSize, out.get(), worthIt);
    if (size == 0 || !reopenStream(out.get(), size)) return std::nullopt;
    const std::size_t rest = libdeflate_deflate_compress(
        c, data.data() + firstBlockSize, data.size() - firstBlockSize, out.get() + size,
        data.size() - 1 - size);
    if (rest == 0) return std::nullopt;
    size += rest;
  } else {
    size = libdeflate_deflate_compress(c, data.data(), data.size(), out.get(), data.size() - 1);
    if (size == 0) return std::nullopt;
  }
  const std::uint8_t* bytes = out.get();
  return ByteView(std::shared_ptr<const void>(std::move(out), bytes), bytes, size);
}

namespace {

constexpr std::size_t deflateBlockSize = std::size_t{2} << 20;

// One block of a blocked stream: its input, its own compressor and room for its compressed form,
// reused round after round.
struct DeflateBlock {
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor{
      libdeflate_alloc_compressor(compressionLevel)};
  std::unique_ptr<std::uint8_t[]> in{new std::uint8_t[deflateBlockSize]};
  // libdeflate's bound, and the few bytes that reopen a finished stream.
  std::size_t outCapacity =
      (compressor ? libdeflate_deflate_compress_bound(compressor.get(), deflateBlockSize) : 0) + 8;
  std::unique_ptr<std::uint8_t[]> out{new std::uint8_t[outCapacity]};
  std::size_t size = 0;  // bytes of input
  bool last = false;     // ends the stream
  std::size_t made = 0;  // compressed bytes in out
  bool ok = false;

  void compress() noexcept {
    ok = false;
    if (!compressor) return;
    made = libdeflate_deflate_compress(compressor.get(), in.get(), size, out.get(),
                                       outCapacity - 8);
    ok = made != 0 && (last || reopen());
  }

  bool reopen() noexcept { return reopenStream(out.get(), made); }
};

}  // namespace

std::uint64_t deflateInBlocks(const BlockRead& read, std::uint64_t size, const InflateOutput& seen,
                              const InflateOutput& output) {
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<DeflateBlock> blocks(threads);
  std::uint64_t done = 0;
  for (bool over = false; !over;) {
    // A round: up to one block per thread, read in order.
    std::size_t count = 0;
    while (count < threads && !over) {
      DeflateBlock& block = blocks[count++];
      const auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>(deflateBlockSize, size - std::min(size, done)));
      block.size = want == 0 ? 0 : read(done, {block.in.get(), want});
      seen({block.in.get(), block.size});
      done += block.size;
      block.last = over = block.size == 0 || done >= size;
    }
    // Compressed side by side, the first on this thread.
    {
      std::vector<std::thread> helpers;
      struct Join {
        std::vector<std::thread>& helpers;
        ~Join() {
          for (auto& helper : helpers) helper.join();
        }
      } join{helpers};
      for (std::size_t i = 1; i < count; ++i) {
        helpers.emplace_back([&block = blocks[i]] { block.compress(); });
      }
      blocks[0].compress();
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!blocks[i].ok) throw ZipError::corrupt("compression unavailable");
      output({blocks[i].out.get(), blocks[i].made});
    }
  }
  return done;
}

}  // namespace CorvalinBase::internal

namespace CorvalinBase {

namespace Deflate {

ByteBuffer inflate(std::span<const std::uint8_t> data, std::optional<std::size_t> expectedSize,
                   std::optional<std::size_t> limit) {
  if (data.empty()) return {};
  const std::size_t hint =
      expectedSize ? *expectedSize
                   : (data.size() > std::numeric_limits<std::size_t>::max() / 4 ? data.size()
                                                                                : data.size() * 4);
  ByteBuffer out;
  switch (internal::inflateInto(data, hint, limit, out)) {
    case internal::InflateOutcome::ok:
      return out;
    case internal::InflateOutcome::truncated:
      throw ZipError::corrupt("truncated deflate data");
    case internal::InflateOutcome::unavailable:
      throw ZipError::corrupt("compression unavailable");
    case internal::InflateOutcome::tooLarge:
      throw ZipError::unsupported("output past the limit");
    case internal::InflateOutcome::badData:
      break;
  }
  throw ZipError::corrupt("deflate data");
}

ByteBuffer deflate(std::span<const std::uint8_t> data) {
  libdeflate_compressor* c = internal::threadCompressor();
  if (c == nullptr) throw ZipError::corrupt("compression unavailable");
  ByteBuffer out(libdeflate_deflate_compress_bound(c, data.size()));
  const std::size_t size =
      libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size());
  if (size == 0) throw ZipError::corrupt("compression unavailable");
  out.resize(size);
  return out;
}

}  // namespace Deflate

namespace CRC32 {

// ISA-L's folding CRC (carry-less multiplication) runs at memory speed; the byte table in the
// header is the definition it is tested against.
std::uint32_t checksum(std::span<const std::uint8_t> data) noexcept {
  if (data.empty()) return 0;
  return crc32_gzip_refl(0, data.data(), data.size());
}

std::uint32_t update(std::uint32_t crc, std::span<const std::uint8_t> data) noexcept {
  if (data.empty()) return crc;
  return crc32_gzip_refl(crc, data.data(), data.size());
}

}  // namespace CRC32

}  // namespace CorvalinBase
