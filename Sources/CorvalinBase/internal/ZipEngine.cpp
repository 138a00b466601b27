#include "CorvalinBase/internal/ZipEngine.h"

#include <isa-l/crc.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <memory>

#include "CorvalinBase/ZipArchive.h"

namespace CorvalinBase::internal {
namespace {

// Output grows through chunks of this size on the streaming path.
constexpr std::size_t chunkSize = 65536;
// The most capacity reserved up front from a hint: beyond it the streaming path grows the output
// as it comes, so a forged size in a container never reserves gigabytes by itself.
constexpr std::size_t reserveCap = std::size_t{256} << 20;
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
libdeflate_decompressor* threadDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(
      libdeflate_alloc_decompressor());
  return d.get();
}
libdeflate_compressor* threadCompressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> c(
      libdeflate_alloc_compressor(compressionLevel));
  return c.get();
}

std::size_t firstCapacity(std::size_t inputSize, std::size_t sizeHint,
                          std::optional<std::size_t> limit) {
  std::size_t capacity = std::min(sizeHint, deflateExpansionBound(inputSize));
  if (limit) capacity = std::min(capacity, *limit);
  return std::max<std::size_t>(capacity, 64);
}

}  // namespace

std::size_t deflateExpansionBound(std::size_t inputSize) noexcept {
  constexpr std::size_t ratio = 1032;
  if (inputSize > (std::numeric_limits<std::size_t>::max() - 1024) / ratio) {
    return std::numeric_limits<std::size_t>::max();
  }
  return inputSize * ratio + 1024;
}

InflateOutcome inflateStreaming(std::span<const std::uint8_t> data, std::size_t sizeHint,
                                std::optional<std::size_t> limit, ByteBuffer& out) {
  out.clear();
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return InflateOutcome::unavailable;
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&stream};

  out.reserve(std::min(firstCapacity(data.size(), sizeHint, limit), reserveCap));
  const std::uint8_t* next = data.data();
  std::size_t left = data.size();
  // With a limit, one byte past it is room enough to tell that the stream goes on.
  const std::size_t ceiling = limit && *limit < std::numeric_limits<std::size_t>::max()
                                  ? *limit + 1
                                  : std::numeric_limits<std::size_t>::max();
  for (;;) {
    if (stream.avail_in == 0 && left > 0) {
      const std::size_t piece = std::min<std::size_t>(left, UINT_MAX);
      stream.next_in = const_cast<Bytef*>(next);
      stream.avail_in = static_cast<uInt>(piece);
      next += piece;
      left -= piece;
    }
    const std::size_t before = out.size();
    const std::size_t room = std::min(chunkSize, ceiling - before);
    if (before + room > out.capacity()) {
      // Grow geometrically, but never past the limit: the limit is the memory bound.
      out.reserve(std::min(std::max(out.capacity() * 2, before + room), ceiling));
    }
    out.resize(before + room);
    stream.next_out = out.data() + before;
    stream.avail_out = static_cast<uInt>(room);
    const uInt inBefore = stream.avail_in;
    const int status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = room - stream.avail_out;
    out.resize(before + produced);
    if (status == Z_STREAM_END) {
      return out.size() < ceiling ? InflateOutcome::ok : InflateOutcome::tooLarge;
    }
    if (status == Z_MEM_ERROR) return InflateOutcome::unavailable;
    if (status != Z_OK && status != Z_BUF_ERROR) return InflateOutcome::badData;
    if (out.size() >= ceiling) return InflateOutcome::tooLarge;
    const bool inputUsedUp = stream.avail_in == 0 && left == 0;
    if (produced == 0 && (inputUsedUp || stream.avail_in == inBefore)) {
      return InflateOutcome::truncated;
    }
  }
}

InflateOutcome inflateInto(std::span<const std::uint8_t> data, std::size_t sizeHint,
                           std::optional<std::size_t> limit, ByteBuffer& out) {
  libdeflate_decompressor* d = threadDecompressor();
  std::size_t most = deflateExpansionBound(data.size());
  if (limit) most = std::min(most, std::max<std::size_t>(*limit, 64));
  // The one-shot decoder only ever decides success, retrying with a doubled buffer when the
  // output does not fit; every failure is named by the streaming decoder, so a hint that is off
  // changes the speed, never the outcome.
  for (std::size_t capacity = firstCapacity(data.size(), sizeHint, limit);
       d != nullptr && capacity <= reserveCap; capacity = std::min(capacity * 2, most)) {
    out.resize(capacity);
    std::size_t produced = 0;
    std::size_t consumed = 0;
    const libdeflate_result result = libdeflate_deflate_decompress_ex(
        d, data.data(), data.size(), out.data(), out.size(), &consumed, &produced);
    if (result == LIBDEFLATE_SUCCESS && (!limit || produced <= *limit)) {
      out.resize(produced);
      return InflateOutcome::ok;
    }
    if (result != LIBDEFLATE_INSUFFICIENT_SPACE || capacity >= most) break;
  }
  return inflateStreaming(data, sizeHint, limit, out);
}

std::optional<ByteBuffer> deflateIfSmaller(std::span<const std::uint8_t> data) {
  libdeflate_compressor* c = threadCompressor();
  if (c == nullptr) throw ZipError::corrupt("compression unavailable");
  if (data.empty()) return std::nullopt;
  ByteBuffer out(data.size() - 1);
  const std::size_t size =
      libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size());
  if (size == 0) return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace CorvalinBase::internal

namespace CorvalinBase {

namespace Deflate {

ByteBuffer inflate(std::span<const std::uint8_t> data, std::optional<std::size_t> expectedSize) {
  if (data.empty()) return {};
  const std::size_t hint =
      expectedSize ? *expectedSize
                   : (data.size() > std::numeric_limits<std::size_t>::max() / 4 ? data.size()
                                                                                : data.size() * 4);
  ByteBuffer out;
  switch (internal::inflateInto(data, hint, std::nullopt, out)) {
    case internal::InflateOutcome::ok:
      return out;
    case internal::InflateOutcome::truncated:
      throw ZipError::corrupt("truncated deflate data");
    case internal::InflateOutcome::unavailable:
      throw ZipError::corrupt("compression unavailable");
    case internal::InflateOutcome::badData:
    case internal::InflateOutcome::tooLarge:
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

}  // namespace CRC32

}  // namespace CorvalinBase
