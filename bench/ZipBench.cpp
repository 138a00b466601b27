// SPDX-License-Identifier: GPL-3.0-or-later
// The ZIP component against its peers, side by side in one run, on a mixed corpus gathered at run
// time from the system (headers and docs as text, already-compressed .gz files, shared libraries
// and executables as binaries; about 210 MiB, CORVALIN_BENCH_MIB to change it).
//
//   CRC32::checksum     vs the byte table, zlib, libdeflate, ISA-L crc32_gzip_refl (64 MiB, 4 KiB)
//   Deflate::inflate    vs libdeflate one-shot, zlib, ISA-L stateless, on the same streams
//   Deflate::deflate    vs zlib -6, libdeflate -6, ISA-L level 1 (speed and size)
//   corvalin zip test   vs unzip -t, python3 zipfile.testzip, 7z t on a `zip -r` container
//   corvalin zip create vs zip -r (default level), time and size
//   corvalin zip create vs zip -r on one 96 MiB compressible file (compressed in blocks)
//   corvalin zip list / cat of one small entry of a 1.5 GiB container vs unzip -l / unzip -p
//   corvalin zip create vs zip -r on a folder of JPEG and MP4 files (made with ffmpeg when it is
//   installed), time and memory
//
// Every command's peak resident memory is reported as max_rss_mib (wait4 of that command alone).
//
// Every figure is the median of the repetitions; the ratios against the goals close the report.
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CorvalinBase/ZipArchive.h"

namespace {

using namespace CorvalinBase;
namespace fs = std::filesystem;

// One corpus member held whole in memory. The name is a relative path such as "k0/12-zlib.h", used
// again when the corpus is written to disk.
struct File {
  std::string name;
  ByteBuffer bytes;
};

// The variable is read as a decimal count of MiB and shifted into bytes, so the default 210
// becomes 220,200,960.
std::size_t targetBytes() {
  const char* mib = std::getenv("CORVALIN_BENCH_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 210) << 20;
}

// A file that cannot be opened gives an empty buffer, not an error.
ByteBuffer readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteBuffer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Round-robin over four kinds of files, so every slice of the corpus is mixed.
std::vector<File>& corpus() {
  // Gathered on the first call and kept for the life of the process, so the in-memory benchmarks
  // and the command-line ones work on the same bytes.
  static std::vector<File> files = [] {
    struct Kind {
      const char* root;
      const char* suffix;  // "" for any
    } kinds[] = {{"/usr/include", ".h"},
                 {"/usr/share/doc", ".gz"},
                 {"/usr/lib/x86_64-linux-gnu", ".so"},
                 {"/usr/bin", ""}};
    std::vector<std::vector<fs::path>> lists;
    for (const auto& kind : kinds) {
      // The error_code overloads keep a missing or unreadable root from throwing: the walk ends
      // and this kind contributes what it has found so far, possibly nothing.
      std::vector<fs::path> list;
      std::error_code error;
      for (fs::recursive_directory_iterator it(kind.root, error), end; !error && it != end;
           it.increment(error)) {
        // is_regular_file follows links, so the separate symlink test is what keeps a library from
        // being counted again under its link name.
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        const auto size = it->file_size(error);
        // Keeps files from 512 bytes to 8 MiB, so no single file dominates the corpus.
        if (error || size < 512 || size > (8u << 20)) continue;
        const std::string name = it->path().string();
        // An empty suffix starts with the terminating zero, which turns the name test off.
        if (*kind.suffix && !name.ends_with(kind.suffix)) continue;
        list.push_back(it->path());
      }
      // Directory order is unspecified; sorting makes the choice of files repeatable while the
      // system's files stay the same.
      std::sort(list.begin(), list.end());
      lists.push_back(std::move(list));
    }
    std::vector<File> out;
    std::size_t total = 0;
    // i is the position within each sorted list and k the kind, so files arrive as k0/0, k1/0,
    // k2/0, k3/0, k0/1 and so on. The total may pass the target by part of the last file.
    for (std::size_t i = 0; total < targetBytes(); ++i) {
      bool any = false;
      for (std::size_t k = 0; k < lists.size() && total < targetBytes(); ++k) {
        // A list that has run out is passed over while the longer ones go on supplying files.
        if (i >= lists[k].size()) continue;
        any = true;
        ByteBuffer bytes = readAll(lists[k][i]);
        total += bytes.size();
        // Appended in order rather than `"k" + std::to_string(k)`: GCC 12 at -O3 misreads that
        // insert at the front of a temporary as an overlapping copy (-Wrestrict).
        std::string name("k");
        // The index keeps names unique within a kind, even when files from different folders share
        // a base name.
        name.append(std::to_string(k)).append("/").append(std::to_string(i)).append("-");
        name.append(lists[k][i].filename().string());
        out.push_back({std::move(name), std::move(bytes)});
      }
      // A full round without a file means all lists are used up, and the corpus stays below the
      // target.
      if (!any) break;
    }
    // Goes to stderr, apart from the report that main prints on stdout.
    std::fprintf(stderr, "corpus: %zu files, %.1f MiB\n", out.size(), total / 1048576.0);
    return out;
  }();
  return files;
}

// The uncompressed total, used as the byte count for inflate, deflate and, by default, the
// commands. It calls corpus(), so the first use may have to gather the files.
std::size_t corpusBytes() {
  std::size_t total = 0;
  for (const auto& f : corpus()) total += f.bytes.size();
  return total;
}

// The same raw DEFLATE streams for every decoder: zlib level 6, the common producer.
struct Stream {
  // The raw size travels with the packed bytes because a DEFLATE stream does not record it, and
  // the decoders below size their output from it.
  ByteBuffer packed;
  std::size_t size;
};
std::vector<Stream>& streams() {
  static std::vector<Stream> out = [] {
    std::vector<Stream> s;
    for (const auto& f : corpus()) {
      z_stream z{};
      // The negative window size selects raw DEFLATE with a 32 KiB window and no zlib header or
      // trailer. The decoders below must be set up for that same form.
      deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      // deflateBound is a worst-case size for these settings, so the single Z_FINISH call below
      // has room to complete the stream.
      ByteBuffer packed(deflateBound(&z, f.bytes.size()));
      // zlib declares its input pointer without const by default but does not write through it.
      z.next_in = const_cast<Bytef*>(f.bytes.data());
      z.avail_in = static_cast<uInt>(f.bytes.size());
      z.next_out = packed.data();
      z.avail_out = static_cast<uInt>(packed.size());
      deflate(&z, Z_FINISH);
      // Cuts the worst-case buffer down to the bytes really produced, since the decoders take
      // packed.size() as the input length.
      packed.resize(z.total_out);
      deflateEnd(&z);
      s.push_back({std::move(packed), f.bytes.size()});
    }
    return s;
  }();
  return out;
}

// MARK: CRC-32

ByteBuffer& crcBuffer(std::size_t size) {
  // One buffer per size. References into a std::map stay valid when other sizes are added, which a
  // container that moves its elements would not give.
  static std::map<std::size_t, ByteBuffer> buffers;
  auto& b = buffers[size];
  if (b.empty()) {
    b.resize(size);
    // A linear congruential generator with a fixed start, so each run hashes the same data. Bits
    // 16 to 23 are taken because the lowest bits of such a generator repeat after short periods.
    std::uint32_t x = 12345;
    for (auto& v : b) v = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  }
  return b;
}

// Shared body of the CRC benchmarks: crc takes a pointer and a length. The buffer is fetched
// before the loop, so filling it is not timed.
template <typename F>
void crcBench(benchmark::State& state, F crc) {
  const ByteBuffer& b = crcBuffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc(b.data(), b.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

void CRC_ByteTable(benchmark::State& s) {
  crcBench(s, [](const std::uint8_t* p, std::size_t n) {
    // The register starts with all bits set and is inverted at the end. A first byte of 0
    // therefore looks up table[0xFF] and mixes it with 0x00FFFFFF. Each step needs the previous
    // one's result, so the bytes go strictly one after another.
    std::uint32_t c = 0xFFFFFFFF;
    for (std::size_t i = 0; i < n; ++i) c = CRC32::table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFF;
  });
}
void CRC_Zlib(benchmark::State& s) {
  // crc32_z takes a size_t length, where crc32 takes zlib's narrower uInt. The leading 0 begins a
  // new checksum.
  crcBench(s, [](const std::uint8_t* p, std::size_t n) { return crc32_z(0, p, n); });
}
void CRC_Libdeflate(benchmark::State& s) {
  crcBench(s, [](const std::uint8_t* p, std::size_t n) { return libdeflate_crc32(0, p, n); });
}
void CRC_ISAL(benchmark::State& s) {
  crcBench(s, [](const std::uint8_t* p, std::size_t n) { return crc32_gzip_refl(0, p, n); });
}
void CRC_Corvalin(benchmark::State& s) {
  crcBench(s, [](const std::uint8_t* p, std::size_t n) { return CRC32::checksum({p, n}); });
}

// MARK: inflate (output bytes per second; every decoder allocates its output per stream)

void Inflate_Corvalin(benchmark::State& state) {
  // The known raw size is passed along with the stream, as the other decoders also use it to size
  // their output.
  for (auto _ : state) {
    for (const auto& s : streams()) benchmark::DoNotOptimize(Deflate::inflate(s.packed, s.size));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpusBytes()));
}
void Inflate_Libdeflate(benchmark::State& state) {
  // Allocated once and reused for all streams, so its setup is outside the timing, while the
  // output buffers are allocated inside it.
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    for (const auto& s : streams()) {
      // new without an initialiser leaves the bytes unset, so no time goes into zeroing memory
      // that the decoder is about to overwrite.
      std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[s.size]);
      std::size_t got = 0;
      if (libdeflate_deflate_decompress(d, s.packed.data(), s.packed.size(), out.get(), s.size,
                                        &got) != LIBDEFLATE_SUCCESS) {
        state.SkipWithError("libdeflate failed");
      }
      benchmark::DoNotOptimize(out.get());
    }
  }
  libdeflate_free_decompressor(d);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpusBytes()));
}
void Inflate_Zlib(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& s : streams()) {
      // The spare byte keeps avail_out above zero even after the whole file has been written,
      // including when the file is empty.
      std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[s.size + 1]);
      z_stream z{};
      // Here the decoder state is set up and released for each stream, so that cost is part of
      // zlib's figure. The -15 matches the raw form made in streams().
      inflateInit2(&z, -15);
      z.next_in = const_cast<Bytef*>(s.packed.data());
      z.avail_in = static_cast<uInt>(s.packed.size());
      z.next_out = out.get();
      z.avail_out = static_cast<uInt>(s.size + 1);
      // All input and output space is offered at once, so anything but Z_STREAM_END means the
      // stream was not decoded to its end.
      if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("zlib failed");
      inflateEnd(&z);
      benchmark::DoNotOptimize(out.get());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpusBytes()));
}
void Inflate_ISAL(benchmark::State& state) {
  // The state embeds its tables and buffers, which makes it large for a stack frame. It is reused,
  // and isal_inflate_init resets it before each stream.
  auto st = std::make_unique<inflate_state>();
  for (auto _ : state) {
    for (const auto& s : streams()) {
      std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[s.size + 1]);
      isal_inflate_init(st.get());
      st->next_in = const_cast<std::uint8_t*>(s.packed.data());
      st->avail_in = static_cast<std::uint32_t>(s.packed.size());
      st->next_out = out.get();
      st->avail_out = static_cast<std::uint32_t>(s.size + 1);
      // Selects raw DEFLATE with neither a wrapper nor a checksum. It is set after
      // isal_inflate_init, which resets the field.
      st->crc_flag = ISAL_DEFLATE;
      if (isal_inflate_stateless(st.get()) != ISAL_DECOMP_OK) state.SkipWithError("ISA-L failed");
      benchmark::DoNotOptimize(out.get());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpusBytes()));
}

// MARK: deflate (input bytes per second; "ratio" is output / input)

std::map<std::string, double> ratios;

// Shared body of the compressors: compress returns only the compressed size, and whatever it
// allocates falls inside the timing.
template <typename F>
void deflateBench(benchmark::State& state, const char* name, F compress) {
  std::size_t out = 0;
  for (auto _ : state) {
    // Restarted on each pass, so the ratio describes one pass over the corpus however many
    // iterations run.
    out = 0;
    for (const auto& f : corpus()) out += compress(f.bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpusBytes()));
  // Lower is better: 84 MiB of output from 210 MiB of input gives 0.40.
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(corpusBytes());
  // Stored for the size comparison in main, which looks it up under the same string that is passed
  // here as name.
  ratios[name] = state.counters["ratio"];
}
void Deflate_Corvalin(benchmark::State& s) {
  deflateBench(s, "Deflate_Corvalin",
               [](const ByteBuffer& b) { return Deflate::deflate(b).size(); });
}
void Deflate_Zlib6(benchmark::State& s) {
  deflateBench(s, "Deflate_Zlib6", [](const ByteBuffer& b) {
    z_stream z{};
    // The same settings as in streams(): level 6, raw form, 32 KiB window.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    ByteBuffer out(deflateBound(&z, b.size()));
    z.next_in = const_cast<Bytef*>(b.data());
    z.avail_in = static_cast<uInt>(b.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    const std::size_t size = z.total_out;
    deflateEnd(&z);
    return size;
  });
}
void Deflate_Libdeflate6(benchmark::State& s) {
  // One compressor serves the whole run and is freed only after deflateBench returns, because the
  // lambda holds its pointer.
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  deflateBench(s, "Deflate_Libdeflate6", [c](const ByteBuffer& b) {
    // libdeflate returns 0 when the output does not fit; the bound rules that out, so a 0 cannot
    // slip into the ratio as a tiny size.
    ByteBuffer out(libdeflate_deflate_compress_bound(c, b.size()));
    return libdeflate_deflate_compress(c, b.data(), b.size(), out.data(), out.size());
  });
  libdeflate_free_compressor(c);
}
// Lower libdeflate levels, to show where the engine's level was chosen.
template <int level>
void Deflate_Libdeflate(benchmark::State& s) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  // The name is chosen from two, which covers the levels registered in main, 5 and 4. Another
  // level would need a name of its own, or its ratio would be stored under level 4's.
  deflateBench(s, level == 5 ? "Deflate_Libdeflate5" : "Deflate_Libdeflate4",
               [c](const ByteBuffer& b) {
                 ByteBuffer out(libdeflate_deflate_compress_bound(c, b.size()));
                 return libdeflate_deflate_compress(c, b.data(), b.size(), out.data(), out.size());
               });
  libdeflate_free_compressor(c);
}
void Deflate_ISAL1(benchmark::State& s) {
  // ISA-L's levels above 0 work in memory supplied by the caller. The buffer is declared outside
  // the lambda, so it is allocated once and outlives the calls that use it.
  ByteBuffer level(ISAL_DEF_LVL1_DEFAULT);
  auto z = std::make_unique<isal_zstream>();
  deflateBench(s, "Deflate_ISAL1", [&](const ByteBuffer& b) {
    // Room for the input, an eighth more and 64 KiB. An 8 MiB file gets 8,388,608 + 1,048,576 +
    // 65,536 = 9,502,720 bytes.
    ByteBuffer out(b.size() + b.size() / 8 + 65536);
    // Resets the stream for each file, so the fields below have to be set again after it.
    isal_deflate_stateless_init(z.get());
    z->level = 1;
    z->level_buf = level.data();
    z->level_buf_size = static_cast<std::uint32_t>(level.size());
    // The whole file is handed over in one call, so this input ends the stream and the last block
    // must be marked final.
    z->end_of_stream = 1;
    z->next_in = const_cast<std::uint8_t*>(b.data());
    z->avail_in = static_cast<std::uint32_t>(b.size());
    z->next_out = out.data();
    z->avail_out = static_cast<std::uint32_t>(out.size());
    isal_deflate_stateless(z.get());
    return static_cast<std::size_t>(z->total_out);
  });
}

// MARK: whole containers through the command-line tools

fs::path& workFolder() {
  // Made once, with the corpus written under "corpus". The UUID keeps simultaneous runs in
  // separate folders, and main deletes the folder at the end.
  static fs::path folder = [] {
    fs::path root = fs::temp_directory_path() / ("corvalin-zipbench-" + newUUIDText());
    fs::create_directories(root / "corpus");
    for (const auto& f : corpus()) {
      const fs::path path = root / "corpus" / f.name;
      // Corpus names contain a folder part such as "k2/", which must exist before the file can be
      // opened.
      fs::create_directories(path.parent_path());
      // The temporary stream is closed at the end of this statement, so the bytes have left its
      // buffer before a command reads the file.
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(f.bytes.data()),
                 static_cast<std::streamsize>(f.bytes.size()));
    }
    return root;
  }();
  return folder;
}

std::string corvalinTool() { return std::string(CORVALIN_BINARY_DIR) + "/corvalin"; }

// Archive sizes in bytes, filled by the create benchmarks and read in main. An absent key tells
// main that the benchmark did not run.
std::map<std::string, std::uintmax_t> archiveSizes;

// Peak memory by benchmark name, holding just the commands that passed a key to timeCommand. A
// later repetition replaces the earlier value.
std::map<std::string, double> peakMiB;

// Runs command through sh and waits for it alone, so its CPU time is its own. Its peak memory
// comes from /usr/bin/time: a child forked from this process would count the corpus it shares
// with it until it executes the command.
struct Outcome {
  // ok means the command exited with status 0; cpu is user plus system time in seconds.
  bool ok;
  double cpu;
  double maxRssMiB;
};
Outcome runCommand(const std::string& command) {
  // Worked out before the fork, so the child has nothing to do but execute the command.
  const std::string peakFile = (workFolder() / "peak.txt").string();
  const pid_t child = ::fork();
  // %M is the peak in KiB, and -o sends it to a file, apart from the command's own output. If exec
  // fails, _exit leaves without running the parent's exit handlers or flushing its copied buffers,
  // and 127 is then seen as a failure.
  if (child == 0) {
    ::execl("/usr/bin/time", "time", "-f", "%M", "-o", peakFile.c_str(), "/bin/sh", "-c",
            command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this child and the descendants it waited for, so time, sh and the
  // command are counted together, but not earlier commands.
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return {false, 0, 0};
  // 1 second and 250,000 microseconds become 1.25.
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  // Stays 0 when the file is missing or does not begin with a number, as after a failed command,
  // where time writes a message first.
  double peakKiB = 0;
  std::ifstream(peakFile) >> peakKiB;
  // time passes on the exit status of the command it ran. WEXITSTATUS has a meaning only after a
  // normal exit, hence the WIFEXITED test first.
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0,
          seconds(usage.ru_utime) + seconds(usage.ru_stime), peakKiB / 1024.0};
}

// Common path of the command benchmarks. before runs ahead of the clock in each iteration, bytes
// is the amount behind the rate (0 stands for the corpus), and a non-empty key records the peak
// memory for main. Two commands to be compared must pass the same bytes, or the ratio of their
// rates is no longer a ratio of times.
void timeCommand(benchmark::State& state, const std::string& command,
                 const std::string& before = "", std::size_t bytes = 0, const char* key = "") {
  if (bytes == 0) bytes = corpusBytes();
  double cpu = 0, rss = 0;
  for (auto _ : state) {
    // The create benchmarks delete the previous archive here. zip would otherwise update the
    // existing file, which is different work.
    if (!before.empty() && std::system(before.c_str()) != 0) {
      state.SkipWithError(("failed: " + before).c_str());
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = runCommand(command);
    const auto end = std::chrono::steady_clock::now();
    // CPU time adds up over the iterations, to match the byte total below, while memory keeps the
    // highest peak.
    cpu += outcome.cpu;
    rss = std::max(rss, outcome.maxRssMiB);
    if (!outcome.ok) {
      state.SkipWithError(("failed: " + command).c_str());
      return;
    }
    // Only the command's wall time is reported, without the preparation. This relies on
    // UseManualTime at registration in main.
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // On a shared machine the processes' own CPU time is the steadier measure; both are reported.
  state.counters["cpu_bytes_per_second"] =
      cpu > 0 ? static_cast<double>(state.iterations() * bytes) / cpu : 0;
  state.counters["max_rss_mib"] = rss;
  // Reached only when all iterations succeeded, so a failed command records no peak.
  if (*key) peakMiB[key] = rss;
}

// Built once by the system's zip and shared by all the testing tools. Callers name it while
// composing their command, before timeCommand starts its clock.
std::string testArchive() {
  static std::string path = [] {
    const fs::path zip = workFolder() / "reference.zip";
    const std::string command =
        "cd " + workFolder().string() + " && zip -q -r reference.zip corpus";
    // Without this container none of the Test_ benchmarks can run, so a failure ends the program.
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "failed: %s\n", command.c_str());
      std::exit(1);
    }
    return zip.string();
  }();
  return path;
}

// Output goes to /dev/null, so the speed of a terminal plays no part. The 0 selects the corpus
// size as the byte count.
void Test_Corvalin(benchmark::State& s) {
  timeCommand(s, corvalinTool() + " zip test " + testArchive() + " >/dev/null", "", 0,
              "Test_Corvalin");
}
void Test_Unzip(benchmark::State& s) {
  timeCommand(s, "unzip -tqq " + testArchive() + " >/dev/null");
}
void Test_Python(benchmark::State& s) {
  // testzip returns None when all members pass, which makes the exit status 0; a bad member's name
  // gives 1. Starting the interpreter is part of the measured time.
  timeCommand(s,
              "/usr/bin/python3 -c 'import sys, zipfile; "
              "sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' " +
                  testArchive());
}
// -bd turns off the progress indicator.
void Test_7z(benchmark::State& s) { timeCommand(s, "7z t -bd " + testArchive() + " >/dev/null"); }

void Create_Corvalin(benchmark::State& s) {
  const std::string out = (workFolder() / "ours.zip").string();
  timeCommand(s,
              corvalinTool() + " zip create " + out + " " + (workFolder() / "corpus").string() +
                  " >/dev/null",
              "rm -f " + out, 0, "Create_Corvalin");
  // Read after timing, while the archive of the last repetition is still there: the next rm -f
  // comes only with another iteration.
  archiveSizes["corvalin"] = fs::file_size(out);
}
void Create_Zip(benchmark::State& s) {
  const std::string out = (workFolder() / "theirs.zip").string();
  // Changing folder first makes zip store names relative to the work folder. No level is given, so
  // zip uses its default.
  timeCommand(s, "cd " + workFolder().string() + " && zip -q -r " + out + " corpus",
              "rm -f " + out);
  archiveSizes["zip"] = fs::file_size(out);
}

// One compressible file too large to be read ahead (96 MiB: the corpus's files one after another,
// so it compresses like the corpus), which the writer compresses in blocks on every core.
std::size_t largeFileBytes = 0;
// Also sets largeFileBytes, so it must be called before that variable is read. The static makes
// the file and the count once.
fs::path largeFileFolder() {
  static fs::path folder = [] {
    const fs::path root = workFolder() / "large";
    fs::create_directories(root);
    std::ofstream out(root / "large.bin", std::ios::binary);
    // Walks the corpus in order and starts again from the first file when the corpus is smaller
    // than 96 MiB.
    for (std::size_t i = 0; largeFileBytes < (96u << 20); i = (i + 1) % corpus().size()) {
      const ByteBuffer& bytes = corpus()[i].bytes;
      // The last piece is cut to fit, so the file is exactly 100,663,296 bytes.
      const std::size_t n = std::min(bytes.size(), (96u << 20) - largeFileBytes);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
      largeFileBytes += n;
    }
    return root;
  }();
  return folder;
}

void CreateLarge_Corvalin(benchmark::State& s) {
  // Called first because it fills in largeFileBytes. While that is still 0, timeCommand would take
  // the corpus size instead.
  const fs::path folder = largeFileFolder();
  const std::string out = (workFolder() / "large-ours.zip").string();
  timeCommand(s, corvalinTool() + " zip create " + out + " " + folder.string() + " >/dev/null",
              "rm -f " + out, largeFileBytes, "CreateLarge_Corvalin");
  archiveSizes["large-corvalin"] = fs::file_size(out);
}
void CreateLarge_Zip(benchmark::State& s) {
  // Needed even though the command names the folder as plain "large": the call creates it and sets
  // the byte count.
  const fs::path folder = largeFileFolder();
  const std::string out = (workFolder() / "large-theirs.zip").string();
  timeCommand(s, "cd " + workFolder().string() + " && zip -q -r " + out + " large",
              "rm -f " + out, largeFileBytes);
  archiveSizes["large-zip"] = fs::file_size(out);
}

// A 1.5 GiB container: a stored entry that is a hole on disk, then one small entry. Laid out by
// hand (sparse), so it costs no disk and no time to make.
void put16(ByteBuffer& b, std::uint16_t v) {
  // ZIP fields are little-endian: 0x031E is written as 1E 03.
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void put32(ByteBuffer& b, std::uint32_t v) {
  // Lowest byte first, so 0x04034B50 comes out as 50 4B 03 04.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::string largeArchive() {
  static std::string path = [] {
    const fs::path zip = workFolder() / "large.zip";
    // 1,610,612,736 bytes, which stays below 4 GiB, so the 32-bit size and offset fields suffice
    // and no ZIP64 records are needed.
    const std::uint32_t bigSize = 1536u << 20;
    const std::string small = "the small entry\n";
    // Writes the run of fields that local headers and central directory records share, ending with
    // the name and extra lengths. The name itself is left to the caller, because a central record
    // has more fields before it.
    const auto header = [](ByteBuffer& b, std::uint32_t signature, const std::string& name,
                           std::uint32_t crc, std::uint32_t size) {
      put32(b, signature);
      // Only a central record has this field, between the signature and the shared run.
      if (signature == 0x02014B50) put16(b, 0x031E);
      put16(b, 20);
      put16(b, 0);
      put16(b, 0);
      put16(b, 0);
      put16(b, 0x21);
      put32(b, crc);
      // Written twice, as packed size and raw size, which are equal because the entry is stored
      // uncompressed.
      put32(b, size);
      put32(b, size);
      put16(b, static_cast<std::uint16_t>(name.size()));
      put16(b, 0);
    };
    // The small entry carries its real checksum because the cat benchmarks extract it. big.bin is
    // given 0, and no benchmark here extracts that entry.
    const std::uint32_t smallCRC = CRC32::checksum(
        {reinterpret_cast<const std::uint8_t*>(small.data()), small.size()});
    ByteBuffer first, second, tail;
    header(first, 0x04034B50, "big.bin", 0, bigSize);
    first.insert(first.end(), {'b', 'i', 'g', '.', 'b', 'i', 'n'});
    // The local header is 30 bytes and the name 7, so the big entry's data starts at 37 and the
    // small entry at 37 + 1,610,612,736 = 1,610,612,773.
    const std::uint32_t smallOffset = static_cast<std::uint32_t>(first.size()) + bigSize;
    header(second, 0x04034B50, "small.txt", smallCRC, static_cast<std::uint32_t>(small.size()));
    second.insert(second.end(), {'s', 'm', 'a', 'l', 'l', '.', 't', 'x', 't'});
    second.insert(second.end(), small.begin(), small.end());
    // The second entry takes 30 + 9 + 16 = 55 bytes, which puts the central directory at
    // 1,610,612,828.
    const std::uint32_t cd = smallOffset + static_cast<std::uint32_t>(second.size());
    const std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>> entries[] = {
        {"big.bin", {0, bigSize}}, {"small.txt", {smallCRC, static_cast<std::uint32_t>(small.size())}}};
    // Parallel to entries: where each local header starts.
    const std::uint32_t offsets[] = {0, smallOffset};
    for (int i = 0; i < 2; ++i) {
      header(tail, 0x02014B50, entries[i].first, entries[i].second.first, entries[i].second.second);
      // The fields only a central record has: comment length, disk number, internal and external
      // attributes, then the local header's offset. The name follows them.
      put16(tail, 0);
      put16(tail, 0);
      put16(tail, 0);
      put32(tail, 0x81A40000);
      put32(tail, offsets[i]);
      tail.insert(tail.end(), entries[i].first.begin(), entries[i].first.end());
    }
    // Must be taken before the end record is appended to the same buffer. Here it is (46 + 7) +
    // (46 + 9) = 108.
    const auto cdSize = static_cast<std::uint32_t>(tail.size());
    put32(tail, 0x06054B50);
    // Two 16-bit disk numbers, both zero, written as one 32-bit value. The entry count then
    // appears twice, for this disk and in total.
    put32(tail, 0);
    put16(tail, 2);
    put16(tail, 2);
    put32(tail, cdSize);
    put32(tail, cd);
    put16(tail, 0);
    const int fd = ::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Writes at an absolute offset without moving a file position. Nothing is written between
    // first and smallOffset, so that range reads as zeros and, where the file system supports
    // holes, takes no blocks.
    const auto at = [fd](std::uint64_t offset, const ByteBuffer& b) {
      if (::pwrite(fd, b.data(), b.size(), static_cast<off_t>(offset)) !=
          static_cast<ssize_t>(b.size())) {
        std::perror("pwrite");
      }
    };
    at(0, first);
    at(smallOffset, second);
    at(cd, tail);
    ::close(fd);
    return zip.string();
  }();
  return path;
}

void List_Corvalin(benchmark::State& s) {
  // A byte count of 1 turns the rate into runs per second, since listing does not depend on how
  // much data the entries hold. A run of 0.02 s gives 50.
  timeCommand(s, corvalinTool() + " zip list " + largeArchive() + " >/dev/null", "", 1,
              "List_Corvalin");
}
void List_Unzip(benchmark::State& s) {
  timeCommand(s, "unzip -l " + largeArchive() + " >/dev/null", "", 1);
}
void Cat_Corvalin(benchmark::State& s) {
  // Reaching small.txt needs the directory and one short entry, not the 1.5 GiB before it. main
  // holds this command's peak memory to under 32 MiB.
  timeCommand(s, corvalinTool() + " zip cat " + largeArchive() + " small.txt >/dev/null", "", 1,
              "Cat_Corvalin");
}
void Cat_Unzip(benchmark::State& s) {
  timeCommand(s, "unzip -p " + largeArchive() + " small.txt >/dev/null", "", 1);
}

// A folder of already-compressed media: a few JPEG pictures and MP4 videos made by ffmpeg from
// noisy test patterns, copied until the folder holds about 300 MiB.
std::size_t mediaBytes = 0;
// Also sets mediaBytes, so callers take the folder first. When ffmpeg is absent the folder stays
// empty, the count stays 0 and only a message is printed.
fs::path mediaFolder() {
  static fs::path folder = [] {
    const fs::path root = workFolder() / "media";
    const fs::path made = workFolder() / "made";
    fs::create_directories(root);
    fs::create_directories(made);
    // -y answers the overwrite question in advance, so ffmpeg does not stop to wait for input.
    const std::string quiet = " -hide_banner -loglevel error -y ";
    // The first command writes six numbered pictures. The second asks for 8 seconds at 24 Mbit/s,
    // about 24 MB of video.
    const std::string commands[] = {
        "ffmpeg" + quiet +
            "-f lavfi -i testsrc2=size=1920x1080:rate=1 -vf noise=alls=40:allf=t -frames:v 6 "
            "-q:v 3 " + (made / "picture-%d.jpg").string(),
        "ffmpeg" + quiet +
            "-f lavfi -i testsrc2=size=1280x720:rate=25 -vf noise=alls=30:allf=t -t 8 "
            "-c:v libx264 -preset ultrafast -b:v 24M -pix_fmt yuv420p " +
            (made / "video.mp4").string()};
    for (const auto& command : commands) {
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    }
    std::vector<fs::path> sources;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(made, error)) sources.push_back(e.path());
    std::sort(sources.begin(), sources.end());
    // Without the empty test the loop would never end when ffmpeg made nothing, as no bytes would
    // be added. Whole rounds are copied, so the folder may pass 300 MiB by part of a round.
    for (int copy = 0; !sources.empty() && mediaBytes < (300u << 20); ++copy) {
      for (const auto& source : sources) {
        // The round number keeps the copies apart: "0-video.mp4", "1-video.mp4".
        const fs::path target = root / (std::to_string(copy) + "-" + source.filename().string());
        fs::copy_file(source, target, error);
        mediaBytes += fs::file_size(target, error);
      }
    }
    std::fprintf(stderr, "media: %.1f MiB\n", mediaBytes / 1048576.0);
    return root;
  }();
  return folder;
}

void Media_Corvalin(benchmark::State& s) {
  const fs::path folder = mediaFolder();
  const std::string out = (workFolder() / "media-ours.zip").string();
  // At least 1, because timeCommand reads 0 as a request for the corpus size.
  timeCommand(s, corvalinTool() + " zip create " + out + " " + folder.string() + " >/dev/null",
              "rm -f " + out, std::max<std::size_t>(mediaBytes, 1), "Media_Corvalin");
}
void Media_Zip(benchmark::State& s) {
  // Both media benchmarks share this folder and byte count, so their rates can be divided by each
  // other.
  const fs::path folder = mediaFolder();
  const std::string out = (workFolder() / "media-theirs.zip").string();
  timeCommand(s, "cd " + workFolder().string() + " && zip -q -r " + out + " media",
              "rm -f " + out, std::max<std::size_t>(mediaBytes, 1));
}

// Keeps the median rate of every benchmark for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keys are the function name, plus "/" and the size for the CRC runs, or "/cpu" for the rate by
  // CPU time. main looks the rates up by these strings.
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class still prints its usual table; this override only collects.
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Medians exist only for benchmarks run with repetitions, so one registered without them
      // would never reach the table.
      if (run.aggregate_name != "median") continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rate[run.run_name.function_name + sizeName(run)] = it->second;
      const auto cpu = run.counters.find("cpu_bytes_per_second");
      if (cpu != run.counters.end()) rate[run.run_name.function_name + "/cpu"] = cpu->second;
    }
  }
  // Arguments made of digits alone become a suffix: "4096" gives "/4096". Anything else, or no
  // argument, gives an empty one.
  static std::string sizeName(const Run& run) {
    const auto slash = run.run_name.args.find_first_not_of("0123456789");
    return run.run_name.args.empty() || slash != std::string::npos ? "" : "/" + run.run_name.args;
  }
};

// Both figures are rates, so higher is better. A goal of 0 is met by any ratio, while a benchmark
// that did not run has ratio 0 and misses a positive goal.
void line(const char* goal, double ratio, double wanted) {
  std::printf("  %-58s %6.2fx  (goal >= %.2fx)  %s\n", goal, ratio, wanted,
              ratio >= wanted ? "met" : "NOT MET");
}

}  // namespace

// Lets main register benchmarks in loops. The name becomes the key in the reporter, so it must
// match the strings used in the goals.
struct Named {
  const char* name;
  void (*fn)(benchmark::State&);
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // 64 << 20 is 67,108,864, the number that appears in the CRC keys below.
  const auto crcSizes = [](benchmark::internal::Benchmark* b) {
    b->Arg(64 << 20)->Arg(4096)->Repetitions(5)->ReportAggregatesOnly(true);
  };
  for (auto [name, fn] : std::initializer_list<Named>{{"CRC_ByteTable", CRC_ByteTable},
                                                      {"CRC_Zlib", CRC_Zlib},
                                                      {"CRC_Libdeflate", CRC_Libdeflate},
                                                      {"CRC_ISAL", CRC_ISAL},
                                                      {"CRC_Corvalin", CRC_Corvalin}}) {
    crcSizes(benchmark::RegisterBenchmark(name, fn));
  }
  for (auto [name, fn] : std::initializer_list<Named>{{"Inflate_Corvalin", Inflate_Corvalin},
                                                      {"Inflate_Libdeflate", Inflate_Libdeflate},
                                                      {"Inflate_Zlib", Inflate_Zlib},
                                                      {"Inflate_ISAL", Inflate_ISAL}}) {
    // One iteration is already a pass over the whole corpus, so the five repetitions supply the
    // median instead of more iterations.
    benchmark::RegisterBenchmark(name, fn)
        ->Iterations(1)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
  }
  for (auto [name, fn] :
       std::initializer_list<Named>{{"Deflate_Corvalin", Deflate_Corvalin},
                                    {"Deflate_Zlib6", Deflate_Zlib6},
                                    {"Deflate_Libdeflate6", Deflate_Libdeflate6},
                                    {"Deflate_Libdeflate5", Deflate_Libdeflate<5>},
                                    {"Deflate_Libdeflate4", Deflate_Libdeflate<4>},
                                    {"Deflate_ISAL1", Deflate_ISAL1}}) {
    // With three repetitions the median is the middle run, so one disturbed run does not decide
    // the result.
    benchmark::RegisterBenchmark(name, fn)
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
  }
  for (auto [name, fn] : std::initializer_list<Named>{{"Test_Corvalin", Test_Corvalin},
                                                      {"Test_Unzip", Test_Unzip},
                                                      {"Test_Python", Test_Python},
                                                      {"Test_7z", Test_7z},
                                                      {"Create_Corvalin", Create_Corvalin},
                                                      {"Create_Zip", Create_Zip},
                                                      {"CreateLarge_Corvalin", CreateLarge_Corvalin},
                                                      {"CreateLarge_Zip", CreateLarge_Zip},
                                                      {"List_Corvalin", List_Corvalin},
                                                      {"List_Unzip", List_Unzip},
                                                      {"Cat_Corvalin", Cat_Corvalin},
                                                      {"Cat_Unzip", Cat_Unzip},
                                                      {"Media_Corvalin", Media_Corvalin},
                                                      {"Media_Zip", Media_Zip}}) {
    // UseManualTime makes the library take the time set by timeCommand, which leaves out the
    // preparation command.
    benchmark::RegisterBenchmark(name, fn)
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Looks names up with count first, so an absent benchmark gives 0 instead of adding an empty
  // entry and dividing by it. Rates of 300 and 240 give 1.25, meaning a is 1.25 times as fast.
  auto r = [&](const std::string& a, const std::string& b) {
    return reporter.rate.count(a) && reporter.rate.count(b) && reporter.rate[b] > 0
               ? reporter.rate[a] / reporter.rate[b]
               : 0.0;
  };
  std::printf("\nGoals (ratios of medians measured side by side in this run):\n");
  line("CRC32::checksum / ISA-L crc32_gzip_refl, 64 MiB",
       r("CRC_Corvalin/67108864", "CRC_ISAL/67108864"), 0.9);
  line("CRC32::checksum / ISA-L crc32_gzip_refl, 4 KiB", r("CRC_Corvalin/4096", "CRC_ISAL/4096"),
       0.9);
  line("Deflate::inflate / libdeflate one-shot", r("Inflate_Corvalin", "Inflate_Libdeflate"), 0.95);
  line("Deflate::deflate speed / zlib -6", r("Deflate_Corvalin", "Deflate_Zlib6"), 2.5);
  // For sizes smaller is better, so this cannot go through line(). It is printed only when both
  // compressors ran, as with a filter they may not have.
  if (ratios.count("Deflate_Corvalin") && ratios.count("Deflate_Zlib6")) {
    std::printf("  %-58s %.4f vs %.4f  %s\n", "Deflate::deflate size ratio vs zlib -6 (<=)",
                ratios["Deflate_Corvalin"], ratios["Deflate_Zlib6"],
                ratios["Deflate_Corvalin"] <= ratios["Deflate_Zlib6"] ? "met" : "NOT MET");
  }
  line("corvalin zip test / unzip -t (wall time)", r("Test_Corvalin", "Test_Unzip"), 4.0);
  // The "/cpu" rates divide by processor time, so work spread over several cores gains nothing
  // here, unlike in the wall time above.
  line("corvalin zip test / unzip -t (CPU time)", r("Test_Corvalin/cpu", "Test_Unzip/cpu"), 4.0);
  line("corvalin zip test / python3 zipfile (wall time)", r("Test_Corvalin", "Test_Python"), 3.0);
  line("corvalin zip test / python3 zipfile (CPU time)", r("Test_Corvalin/cpu", "Test_Python/cpu"),
       3.0);
  line("corvalin zip test / 7z t (wall time, no goal)", r("Test_Corvalin", "Test_7z"), 0.0);
  line("corvalin zip create / zip -r (wall time)", r("Create_Corvalin", "Create_Zip"), 2.5);
  line("corvalin zip create / zip -r (CPU time)", r("Create_Corvalin/cpu", "Create_Zip/cpu"), 2.5);
  if (archiveSizes.count("corvalin") && archiveSizes.count("zip")) {
    std::printf("  %-58s %ju vs %ju bytes  %s\n", "corvalin zip create size vs zip -r (<=)",
                archiveSizes["corvalin"], archiveSizes["zip"],
                archiveSizes["corvalin"] <= archiveSizes["zip"] ? "met" : "NOT MET");
  }
  // The 0.0 means the row only informs: it reads "met" whatever the ratio.
  line("corvalin zip create / zip -r, one 96 MiB file (wall time, no goal)",
       r("CreateLarge_Corvalin", "CreateLarge_Zip"), 0.0);
  line("corvalin zip create / zip -r, one 96 MiB file (CPU time, no goal)",
       r("CreateLarge_Corvalin/cpu", "CreateLarge_Zip/cpu"), 0.0);
  if (archiveSizes.count("large-corvalin") && archiveSizes.count("large-zip")) {
    std::printf("  %-58s %ju vs %ju bytes  %s\n", "corvalin zip create size vs zip -r, 96 MiB file",
                archiveSizes["large-corvalin"], archiveSizes["large-zip"],
                archiveSizes["large-corvalin"] <= archiveSizes["large-zip"] ? "met" : "NOT MET");
  }
  // With the same byte count on both sides, 0.5 allows up to twice the time unzip takes.
  line("corvalin zip list / unzip -l, 1.5 GiB container (wall time)",
       r("List_Corvalin", "List_Unzip"), 0.5);
  line("corvalin zip cat / unzip -p, 1.5 GiB container (wall time)", r("Cat_Corvalin", "Cat_Unzip"),
       0.5);
  line("corvalin zip create / zip -r, JPEG and MP4 (wall time)", r("Media_Corvalin", "Media_Zip"),
       5.0);
  line("corvalin zip create / zip -r, JPEG and MP4 (CPU time)",
       r("Media_Corvalin/cpu", "Media_Zip/cpu"), 5.0);
  // Limits in MiB, where 0 marks a figure that is only reported. The names are the keys passed to
  // timeCommand.
  for (const auto& [name, limit] : std::initializer_list<std::pair<const char*, double>>{
           {"List_Corvalin", 32}, {"Cat_Corvalin", 32}, {"Media_Corvalin", 64},
           {"Test_Corvalin", 0}, {"Create_Corvalin", 0}, {"CreateLarge_Corvalin", 0}}) {
    if (!peakMiB.count(name)) continue;
    std::printf("  %-58s %6.1f MiB %s\n", (std::string(name) + " peak memory").c_str(),
                peakMiB[name],
                limit == 0 ? "(no goal)" : peakMiB[name] < limit ? "met" : "NOT MET");
  }
  std::error_code error;
  // With the error_code overload, a folder that cannot be removed does not throw at the end of a
  // finished run.
  fs::remove_all(workFolder(), error);
  benchmark::Shutdown();
  return 0;
}
