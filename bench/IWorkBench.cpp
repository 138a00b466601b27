// SPDX-License-Identifier: GPL-3.0-or-later
// Building the object index of a large synthetic document (over 100 MiB of decompressed archives,
// made here at start-up) against the work no index can avoid: extracting the entries, the snappy
// library decompressing every chunk into streams that are kept (an index must keep them), plus one
// top-level split of every record (header length, header, payload lengths).
#include <snappy.h>

#include <random>
#include <string>
#include <vector>

#include "CorvalinBase/IWorkArchive.h"
#include "CorvalinBase/Snappy.h"
#include "IWorkBenchRatios.h"
#include "IWorkTests/IWorkFixtures.h"

namespace {

using CorvalinBase::ByteBuffer;
using CorvalinBase::IWorkObjects;
using CorvalinBase::ZipReader;
using CorvalinBase::ZipWriter;

struct Document {
  ZipReader zip{ZipWriter().finish()};
  std::size_t streamBytes = 0;
  Document() {
    std::mt19937_64 random(9);
    ZipWriter writer;
    std::uint64_t id = 1;
    const char* const words[] = {"Title ", "Body ", "Caption ", "Heading ", "Table ", "Notes "};
    for (int file = 0; streamBytes < (100u << 20); ++file) {
      std::string stream;
      while (stream.size() < (8u << 20)) {
        corvalin::iworktest::Document document;
        std::string title;
        for (int w = 0, n = 1 + static_cast<int>(random() % 30); w < n; ++w) title += words[random() % 6];
        document.set_title(title);
        document.mutable_root()->set_identifier(random() % id + 1);
        for (int i = 0, n = static_cast<int>(random() % 6); i < n; ++i) {
          document.add_children()->set_identifier(random() % (id + 100));
        }
        document.mutable_size()->set_width(static_cast<float>(random() % 1000));
        for (int i = 0, n = static_cast<int>(random() % 10); i < n; ++i) {
          document.add_counts(static_cast<std::int64_t>(random() % 100000));
        }
        stream += IWorkFixtures::record(id++, static_cast<std::uint32_t>(1 + random() % 50),
                                        IWorkFixtures::encode(document));
      }
      streamBytes += stream.size();
      const ByteBuffer archive = IWorkFixtures::iwaFile(stream);
      writer.add("Index/Tables/DataList-" + std::to_string(file) + ".iwa", archive, false);
    }
    zip = ZipReader(writer.finish());
  }
};

const Document& document() {
  static const Document instance;
  return instance;
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(document().streamBytes));
}

void BM_IWorkObjects_build(benchmark::State& state) {
  const ZipReader& zip = document().zip;  // made before the clock starts
  for (auto _ : state) {
    const IWorkObjects index(zip);
    benchmark::DoNotOptimize(index.byID().size());
  }
  setBytes(state);
}

// A varint at p (no checks: the bytes were made by this program).
std::uint64_t varint(const std::uint8_t*& p) {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t byte = *p++;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return value;
  }
}

// The sum of the payload lengths (field 3 of each field-2 descriptor) of a record header.
std::uint64_t payloadLengths(const std::uint8_t* p, const std::uint8_t* end) {
  std::uint64_t total = 0;
  while (p < end) {
    const std::uint64_t tag = varint(p);
    if ((tag & 7) == 0) {
      varint(p);
    } else {  // length-delimited: only field 2 (a descriptor) occurs
      const std::uint64_t length = varint(p);
      const std::uint8_t* q = p;
      p += length;
      while (q < p) {
        const std::uint64_t inner = varint(q);
        if ((inner & 7) == 0) {
          const std::uint64_t value = varint(q);
          if ((inner >> 3) == 3) total += value;
        } else {
          q += varint(q);
        }
      }
    }
  }
  return total;
}

template <bool library>
void decompressAndSplit(benchmark::State& state) {
  const ZipReader& zip = document().zip;
  for (auto _ : state) {
    std::size_t records = 0;
    // Kept to the end of the iteration, as an index must keep them: fresh memory for every file,
    // not one buffer reused, which would hide the cost of faulting in pages.
    std::vector<std::string> streams;
    for (const auto& entry : zip.entries()) {
      const ByteBuffer file = zip.contents(entry);
      std::vector<std::pair<std::size_t, std::size_t>> chunks;
      std::size_t total = 0;
      for (std::size_t pos = 0; pos + 4 <= file.size();) {
        const std::size_t size = file[pos + 1] | (file[pos + 2] << 8) | (file[pos + 3] << 16);
        std::size_t length = 0;
        snappy::GetUncompressedLength(reinterpret_cast<const char*>(&file[pos + 4]), size, &length);
        chunks.emplace_back(pos + 4, size);
        total += length;
        pos += 4 + size;
      }
      std::string& stream = streams.emplace_back(total, '\0');
      std::size_t at = 0;
      for (const auto& [offset, size] : chunks) {
        std::size_t length = 0;
        snappy::GetUncompressedLength(reinterpret_cast<const char*>(&file[offset]), size, &length);
        if constexpr (library) {
          snappy::RawUncompress(reinterpret_cast<const char*>(&file[offset]), size, &stream[at]);
        } else {
          CorvalinBase::Snappy::decompressInto(
              {&file[offset], size}, {reinterpret_cast<std::uint8_t*>(&stream[at]), length});
        }
        at += length;
      }
      const auto* p = reinterpret_cast<const std::uint8_t*>(stream.data());
      const auto* end = p + stream.size();
      while (p < end) {
        const std::uint64_t headerLength = varint(p);
        p += headerLength + payloadLengths(p, p + headerLength);
        ++records;
      }
    }
    benchmark::DoNotOptimize(records);
  }
  setBytes(state);
}

void BM_SnappyLibAndSplit(benchmark::State& state) { decompressAndSplit<true>(state); }
// The same with this project's decoder, to tell the decoder's share from the index's.
void BM_SnappyAndSplit(benchmark::State& state) { decompressAndSplit<false>(state); }

}  // namespace

BENCHMARK(BM_IWorkObjects_build)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SnappyLibAndSplit)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SnappyAndSplit)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  return IWorkBench::runWithRatios(argc, argv,
                                   {{"BM_IWorkObjects_build/min_time:2.000", "BM_SnappyLibAndSplit/min_time:2.000", 0.8},
                                    {"BM_SnappyAndSplit/min_time:2.000", "BM_SnappyLibAndSplit/min_time:2.000", 0.9}});
}
