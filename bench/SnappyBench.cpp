// SPDX-License-Identifier: GPL-3.0-or-later
// Snappy block decompression on a mixed corpus in 64 KiB blocks: Snappy::decompress against the
// snappy library's RawUncompress on the same blocks, and the plain byte-at-a-time decoder that the
// format describes (the behaviour our fast copies must keep).
#include <snappy.h>

#include <random>
#include <string>
#include <vector>

#include "CorvalinBase/Snappy.h"
#include "IWorkBenchRatios.h"

namespace {

using CorvalinBase::ByteBuffer;

// Text, protocol-buffer-like records, short-period runs and incompressible bytes, interleaved.
std::string mixedCorpus(std::size_t size) {
  // The fixed seed yields the same sequence on each run, so results from separate runs can be
  // compared.
  std::mt19937_64 random(42);
  static const char* const words[] = {"the ",     "document ", "slide ",  "table ", "cell ",
                                      "numbers ", "keynote ",  "pages ",  "of ",    "and ",
                                      "style ",   "paragraph ", "Corvalin ", "\n"};
  std::string out;
  // Pieces are appended whole and the size is tested only between them. The longest possible piece
  // is 300 words of at most 10 bytes, 3,000 bytes, so the extra 4,096 avoid a reallocation.
  out.reserve(size + 4096);
  while (out.size() < size) {
    switch (random() % 4) {
      case 0:
        for (int i = 0; i < 300; ++i) out += words[random() % 14];
        break;
      case 1:
        for (int i = 0; i < 200; ++i) {
          out += '\x08';
          out += static_cast<char>(random() % 128);
          out += '\x12';
          out += '\x02';
          out += '\x08';
          out += static_cast<char>(1 + random() % 100);
          out += '\x1a';
          out += '\x04';
          out.append("cell", 4);
        }
        break;
      case 2: {
        // One byte value repeated 1 to 4 times, so the piece is a run of 200 to 800 equal bytes,
        // which exercises copies whose offset is smaller than their length.
        const std::string unit(1 + random() % 4, static_cast<char>(random()));
        for (int i = 0; i < 200; ++i) out += unit;
        break;
      }
      default:
        for (int i = 0; i < 1024; ++i) out += static_cast<char>(random());
    }
  }
  out.resize(size);
  return out;
}

// The 16 MiB are cut into 256 blocks compressed independently. rawBytes counts uncompressed bytes
// for the throughput figures, and largest is the size a reused output buffer needs.
struct Corpus {
  std::vector<std::string> blocks;  // compressed
  std::size_t rawBytes = 0;
  std::size_t largest = 0;
  Corpus() {
    const std::string raw = mixedCorpus(16 << 20);
    for (std::size_t pos = 0; pos < raw.size(); pos += 65536) {
      const std::string part = raw.substr(pos, 65536);
      std::string block;
      snappy::Compress(part.data(), part.size(), &block);
      blocks.push_back(std::move(block));
      rawBytes += part.size();
      largest = std::max(largest, part.size());
    }
  }
};

const Corpus& corpus() {
  static const Corpus instance;
  return instance;
}

// A view without ownership: the string must outlive the span.
std::span<const std::uint8_t> bytes(const std::string& block) {
  return {reinterpret_cast<const std::uint8_t*>(block.data()), block.size()};
}

// The format's description taken literally: every copied byte appended one at a time.
ByteBuffer byteAtATime(std::span<const std::uint8_t> in) {
  std::size_t pos = 0;
  std::uint64_t declared = 0;
  // The length preamble holds seven bits per byte, lowest first, with the top bit meaning more
  // follow: 80 80 04 gives 4 << 14 = 65,536. A sixth byte would need shift 35 and is refused.
  for (int shift = 0;; shift += 7) {
    if (pos == in.size() || shift > 28) throw CorvalinBase::Snappy::Damaged();
    const std::uint8_t b = in[pos++];
    declared |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  ByteBuffer out;
  out.reserve(declared);
  while (pos < in.size()) {
    const std::uint8_t tag = in[pos++];
    // The low two bits of the tag choose the element kind; the upper six carry a length, or part
    // of one.
    std::size_t m = tag >> 2, length, offset;
    if ((tag & 3) == 0) {
      length = m + 1;
      // Values 60 to 63 say that 1 to 4 little-endian bytes hold the length minus one. With m =
      // 61, the bytes FF 03 give 1,023 + 1 = 1,024.
      if (m >= 60) {
        const std::size_t extra = m - 59;
        if (in.size() - pos < extra) throw CorvalinBase::Snappy::Damaged();
        length = 0;
        for (std::size_t k = 0; k < extra; ++k) length |= std::size_t{in[pos + k]} << (8 * k);
        length += 1;
        pos += extra;
      }
      if (in.size() - pos < length) throw CorvalinBase::Snappy::Damaged();
      out.insert(out.end(), in.begin() + pos, in.begin() + pos + length);
      pos += length;
      continue;
    }
    if ((tag & 3) == 1) {
      if (pos == in.size()) throw CorvalinBase::Snappy::Damaged();
      // Tag 0x29 followed by 04: m is 10, so the length is (10 & 7) + 4 = 6, and the offset is (1
      // << 8) | 4 = 260.
      length = (m & 7) + 4;
      offset = ((tag >> 5) << 8) | in[pos++];
    } else {
      const std::size_t width = (tag & 3) == 2 ? 2 : 4;
      if (in.size() - pos < width) throw CorvalinBase::Snappy::Damaged();
      length = m + 1;
      offset = 0;
      for (std::size_t k = 0; k < width; ++k) offset |= std::size_t{in[pos + k]} << (8 * k);
      pos += width;
    }
    // A copy may reach back only into bytes already written, and may not carry the output past the
    // declared length.
    if (offset == 0 || offset > out.size() || out.size() + length > declared) {
      throw CorvalinBase::Snappy::Damaged();
    }
    // The source index is worked out again after each append, so a copy can read bytes it has just
    // written: "ab" with offset 2 and length 5 becomes "abababa".
    for (std::size_t k = 0; k < length; ++k) out.push_back(out[out.size() - offset]);
  }
  // Catches streams that stop early, and literals that overshoot, since the literal branch does
  // not compare with the declared length.
  if (out.size() != declared) throw CorvalinBase::Snappy::Damaged();
  return out;
}

// Rates count uncompressed bytes, the same total for all four decoders, so their ratios are ratios
// of speed.
void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus().rawBytes));
}

void BM_Snappy_decompress(benchmark::State& state) {
  const Corpus& c = corpus();  // made before the clock starts
  for (auto _ : state) {
    for (const std::string& block : c.blocks) {
      benchmark::DoNotOptimize(CorvalinBase::Snappy::decompress(bytes(block)));
    }
  }
  setBytes(state);
}

void BM_Snappy_decompressInto(benchmark::State& state) {
  // One buffer serves all blocks, so its allocation stays outside the timed loop. Asking for
  // largest also builds the corpus before timing starts.
  ByteBuffer out(corpus().largest);
  for (auto _ : state) {
    for (const std::string& block : corpus().blocks) {
      const std::size_t n = CorvalinBase::Snappy::decompressedLength(bytes(block));
      CorvalinBase::Snappy::decompressInto(bytes(block), {out.data(), n});
      benchmark::DoNotOptimize(out.data());
    }
  }
  setBytes(state);
}

void BM_SnappyLib_RawUncompress(benchmark::State& state) {
  // RawUncompress is not told the capacity of its output, so the buffer must hold the largest
  // block.
  std::string out(corpus().largest, '\0');
  for (auto _ : state) {
    for (const std::string& block : corpus().blocks) {
      if (!snappy::RawUncompress(block.data(), block.size(), out.data())) state.SkipWithError("bad");
      benchmark::DoNotOptimize(out.data());
    }
  }
  setBytes(state);
}

void BM_ByteAtATime(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const std::string& block : c.blocks) {
      benchmark::DoNotOptimize(byteAtATime(bytes(block)));
    }
  }
  setBytes(state);
}

}  // namespace

BENCHMARK(BM_Snappy_decompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snappy_decompressInto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnappyLib_RawUncompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ByteAtATime)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // These strings repeat the function names registered above; renaming a benchmark means changing
  // its rows here too.
  return IWorkBench::runWithRatios(
      argc, argv,
      {{"BM_Snappy_decompress", "BM_SnappyLib_RawUncompress", 0.95},
       {"BM_Snappy_decompressInto", "BM_SnappyLib_RawUncompress", 0.95},
       {"BM_ByteAtATime", "BM_SnappyLib_RawUncompress", 0.0}});
}
