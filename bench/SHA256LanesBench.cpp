// SPDX-License-Identifier: GPL-3.0-or-later
// SHA256Lanes next to libcrypto hashing the same messages one after another, in one run, with the
// ratios printed at the end. Two shapes: 16 messages of 1 MiB (large files), and 1,024 of 4 KiB
// (small files, where finishing and refilling lanes is most of the work). Every engine this CPU
// runs is measured; a lone lane shows the single-message path.
//
// On their own, 512-bit registers hash fastest; which engine costs `zip test` least, with the
// inflating it does between updates, is measured by ZipBench's zip test rows.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "CorvalinBase/SHA256Lanes.h"
#include "IWorkBenchRatios.h"

namespace {

using CorvalinBase::SHA256Lanes;
using Engine = SHA256Lanes::Engine;

struct Shape {
  std::size_t count;
  std::size_t size;
};
constexpr Shape large{16, 1 << 20};
constexpr Shape small{1024, 4096};
constexpr std::size_t pieceSize = 64 * 1024;

const std::vector<std::uint8_t>& corpus() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out(16 << 20);
    std::mt19937 random(1);
    for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
    return out;
  }();
  return bytes;
}

std::span<const std::uint8_t> message(const Shape& shape, std::size_t i) {
  return std::span(corpus()).subspan(i * shape.size % (corpus().size() - shape.size + 1),
                                     shape.size);
}

void libcryptoOneByOne(benchmark::State& state, Shape shape) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < shape.count; ++i) {
      const auto bytes = message(shape, i);
      EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
      benchmark::DoNotOptimize(digest);
    }
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(shape.count * shape.size));
}

// Every lane busy, fed equal pieces, refilled as soon as it finishes.
void lanes(benchmark::State& state, Engine engine, Shape shape, std::size_t busy) {
  if (!SHA256Lanes::supported(engine)) {
    state.SkipWithError("engine unsupported on this CPU");
    return;
  }
  SHA256Lanes hasher(engine);
  busy = std::min(busy, hasher.lanes());
  for (auto _ : state) {
    std::vector<std::size_t> holding(busy), fed(busy, 0);
    std::size_t next = 0;
    for (std::size_t lane = 0; lane < busy && next < shape.count; ++lane) {
      holding[lane] = next++;
      hasher.start(lane);
    }
    std::vector<std::span<const std::uint8_t>> pieces(busy);
    for (bool any = true; any;) {
      any = false;
      for (std::size_t lane = 0; lane < busy; ++lane) {
        pieces[lane] = {};
        if (!hasher.busy(lane)) continue;
        const auto bytes = message(shape, holding[lane]);
        const std::size_t take = std::min(pieceSize, bytes.size() - fed[lane]);
        pieces[lane] = bytes.subspan(fed[lane], take);
        fed[lane] += take;
        any = true;
      }
      hasher.update(pieces);
      for (std::size_t lane = 0; lane < busy; ++lane) {
        if (!hasher.busy(lane) || fed[lane] < shape.size) continue;
        benchmark::DoNotOptimize(hasher.finish(lane));
        if (next < shape.count) {
          holding[lane] = next++;
          fed[lane] = 0;
          hasher.start(lane);
          any = true;
        }
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(shape.count * shape.size));
}

BENCHMARK_CAPTURE(libcryptoOneByOne, large, large)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lanes, libcrypto_large, Engine::libcrypto, large, 16)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lanes, avx2_large, Engine::avx2, large, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lanes, avx512_large, Engine::avx512, large, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lanes, avx512vl_large, Engine::avx512vl, large, 16)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lanes, avx512_alone_large, Engine::avx512, large, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lanes, avx512_four_large, Engine::avx512, large, 4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lanes, avx2_three_large, Engine::avx2, large, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(libcryptoOneByOne, small, small)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lanes, avx2_small, Engine::avx2, small, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lanes, avx512_small, Engine::avx512, small, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lanes, avx512vl_small, Engine::avx512vl, small, 16)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return IWorkBench::runWithRatios(
      argc, argv,
      {
          {"lanes/libcrypto_large", "libcryptoOneByOne/large", 0.95},
          {"lanes/avx2_large", "libcryptoOneByOne/large", 2.0},
          {"lanes/avx512_large", "libcryptoOneByOne/large", 3.0},
          {"lanes/avx512_alone_large", "libcryptoOneByOne/large", 0.95},
          {"lanes/avx512_four_large", "libcryptoOneByOne/large", 1.0},
          {"lanes/avx2_three_large", "libcryptoOneByOne/large", 1.0},
          {"lanes/avx2_small", "libcryptoOneByOne/small", 2.0},
          {"lanes/avx512_small", "libcryptoOneByOne/small", 3.0},
          {"lanes/avx512vl_large", "libcryptoOneByOne/large", 3.0},
          {"lanes/avx512vl_small", "libcryptoOneByOne/small", 3.0},
      });
}
