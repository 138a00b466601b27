// SPDX-License-Identifier: GPL-3.0-or-later
// FileOps speed next to its peers, in one run, with the ratios printed at the end.
//
//   sha256 of a large file (1 GiB; CORVALIN_BENCH_FILE_MIB to change): OpenSSL over the same bytes
//     in memory, `openssl dgst -sha256`, `sha256sum`, GLib's checksum in 1 MiB reads.
//   treeSHA256 of 20,000 files of 1-16 KiB plus 20 files of 20 MiB: `find | sort | xargs
//     sha256sum`, and a minimal nftw + open + read + OpenSSL loop.
//   durableWrite of 1 MiB: a plain write + fsync + rename, and the same plus the folder's fsync.
//
// The inputs are generated in $TMPDIR (default /tmp) at start and removed at the end; every
// benchmark runs on a warm page cache, so the figures are CPU and system-call costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <glib.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CorvalinBase/FileOps.h"

namespace FileOps = CorvalinBase::FileOps;

namespace {

// Filled in by makeInputs() before the benchmarks run, and only read by them afterwards. The byte
// counts are what the rates are worked out from, so they must match what was written.
std::string workFolder;
std::string bigFile;
std::string tree;
std::size_t bigFileBytes = 0;
std::size_t treeBytes = 0;

// Writes in blocks of 64 KiB (8192 words of 8 bytes), the last one cut to fit: 100,000 bytes go
// out as 65,536 and then 34,464. The generator is passed by reference, so each file continues its
// sequence and no two files start with the same block.
void writeRandom(const std::string& path, std::size_t size, std::mt19937_64& random) {
  std::vector<std::uint64_t> block(8192);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  for (std::size_t written = 0; written < size;) {
    for (auto& word : block) word = random();
    const std::size_t step = std::min(size - written, block.size() * sizeof(std::uint64_t));
    std::fwrite(block.data(), 1, step, file);
    written += step;
  }
  std::fclose(file);
}

void makeInputs() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fileops-bench-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so pattern holds the real folder only
  // after this call.
  if (!::mkdtemp(pattern.data())) std::abort();
  workFolder = pattern;
  // The fixed seed gives the same sizes and contents on every run with the same library, so that
  // runs can be compared.
  std::mt19937_64 random(42);
  const char* mib = std::getenv("CORVALIN_BENCH_FILE_MIB");
  // MiB to bytes by shifting: 1024 becomes 1,073,741,824.
  bigFileBytes = std::size_t(mib ? std::atoi(mib) : 1024) << 20;
  bigFile = workFolder + "/big.bin";
  writeRandom(bigFile, bigFileBytes, random);

  tree = workFolder + "/tree";
  ::mkdir(tree.c_str(), 0755);
  // Both ends are included: 1 KiB up to 16 KiB.
  std::uniform_int_distribution<std::size_t> smallSize(1024, 16384);
  // 200 folders of 100 files make the 20,000 small ones.
  for (int folder = 0; folder < 200; ++folder) {
    const std::string path = tree + "/d" + std::to_string(folder);
    ::mkdir(path.c_str(), 0755);
    for (int file = 0; file < 100; ++file) {
      const std::size_t size = smallSize(random);
      writeRandom(path + "/f" + std::to_string(file) + ".dat", size, random);
      treeBytes += size;
    }
  }
  // The large files are spread over every tenth folder, d0, d10 and so on to d190, all of them
  // made by the loop above.
  for (int file = 0; file < 20; ++file) {
    writeRandom(tree + "/d" + std::to_string(file * 10) + "/large" + std::to_string(file) + ".bin",
                20 << 20, random);
    treeBytes += 20 << 20;
  }
  // The inputs' write-back would otherwise land on whichever flush comes first.
  ::sync();
}

// CPU seconds used so far by this process and its waited-for children. The machine is shared, so
// the hashing benchmarks are timed by the CPU they use (children included, for the tools run
// through the shell) rather than by the wall clock, which other loads stretch.
double cpuSeconds() {
  // RUSAGE_CHILDREN counts a child only once it has been waited for, so a difference of two calls
  // misses whatever still runs in the background.
  struct rusage self, children;
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
         seconds(children.ru_stime);
}

// Reports the CPU time of body as the iteration's time. The benchmark must be registered with
// UseManualTime, or the library ignores the value set here, and body must wait for each process it
// starts.
template <typename Body>
void timedByCPU(benchmark::State& state, Body&& body) {
  for (auto _ : state) {
    const double start = cpuSeconds();
    body();
    state.SetIterationTime(cpuSeconds() - start);
  }
}

// std::system returns only after the shell has ended, so the command's CPU time is in the
// children's figure when the iteration closes, with the shell's own start-up in it. A failing
// command marks the run as an error, which keeps it out of the ratios.
void shell(benchmark::State& state, const std::string& command) {
  timedByCPU(state, [&] {
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
  });
}

// ---- one large file ----

void OpenSSLInMemory(benchmark::State& state) {
  // Allocated and filled before the timing starts, so neither page faults of the first touch nor
  // file reads enter the figure: this is the ceiling for the hash alone.
  std::vector<std::uint8_t> data(std::size_t(256) << 20, 0x5A);
  timedByCPU(state, [&] {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    // Steps of 1 MiB fit the 256 MiB buffer exactly, in 256 updates; a size that isn't a multiple
    // of 1 MiB would make the last update read past the end.
    for (std::size_t at = 0; at < data.size(); at += 1 << 20) {
      EVP_DigestUpdate(context, data.data() + at, 1 << 20);
    }
    unsigned char digest[32];
    unsigned length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    benchmark::DoNotOptimize(digest);
  });
  // The rate is in bytes per second, so this smaller buffer can still be set beside the big file.
  state.SetBytesProcessed(state.iterations() * std::int64_t(data.size()));
}

void FileOpsSha256(benchmark::State& state) {
  // The result is handed to DoNotOptimize so that the compiler can't drop the call as unused.
  timedByCPU(state, [&] { benchmark::DoNotOptimize(FileOps::sha256(bigFile)); });
  state.SetBytesProcessed(state.iterations() * std::int64_t(bigFileBytes));
}

void OpensslDgst(benchmark::State& state) {
  shell(state, "openssl dgst -sha256 '" + bigFile + "' > /dev/null");
  state.SetBytesProcessed(state.iterations() * std::int64_t(bigFileBytes));
}

void Sha256sum(benchmark::State& state) {
  shell(state, "sha256sum '" + bigFile + "' > /dev/null");
  state.SetBytesProcessed(state.iterations() * std::int64_t(bigFileBytes));
}

void GLibChecksum(benchmark::State& state) {
  // One buffer for all iterations, so its allocation isn't timed.
  std::vector<std::uint8_t> chunk(1 << 20);
  timedByCPU(state, [&] {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    const int fd = ::open(bigFile.c_str(), O_RDONLY);
    ssize_t count;
    while ((count = ::read(fd, chunk.data(), chunk.size())) > 0) {
      g_checksum_update(checksum, chunk.data(), count);
    }
    ::close(fd);
    // Asking for the string is what finishes the digest, so it belongs to the timed work; the
    // checksum takes no more data after it.
    benchmark::DoNotOptimize(g_checksum_get_string(checksum));
    g_checksum_free(checksum);
  });
  state.SetBytesProcessed(state.iterations() * std::int64_t(bigFileBytes));
}

// ---- a tree ----

void FileOpsTreeSha256(benchmark::State& state) {
  // The same function as for the big file, given a folder this time.
  timedByCPU(state, [&] { benchmark::DoNotOptimize(FileOps::sha256(tree)); });
  state.SetBytesProcessed(state.iterations() * std::int64_t(treeBytes));
}

void FindSortXargsSha256sum(benchmark::State& state) {
  // NUL-separated names pass through all three tools unchanged, and LC_ALL=C sorts by bytes
  // whatever the locale. xargs may split the list over several sha256sum processes; the output is
  // a line per file, not one digest of the tree.
  shell(state,
        "cd '" + tree +
            "' && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum > /dev/null");
  state.SetBytesProcessed(state.iterations() * std::int64_t(treeBytes));
}

// nftw passes no pointer of the caller's to its callback, so the context and the read buffer are
// shared with hashOne() here. MinimalLoop sets the context before each walk and frees it after.
EVP_MD_CTX* loopContext;
std::vector<std::uint8_t> loopChunk(1 << 20);

// Feeds the contents of one regular file into the shared context. Folders and other entries are
// passed over, and 0 is returned in each case because any other value would stop the walk.
int hashOne(const char* path, const struct stat*, int type, struct FTW*) {
  struct stat status;
  if (type != FTW_F || ::lstat(path, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  const int fd = ::open(path, O_RDONLY);
  ssize_t count;
  while ((count = ::read(fd, loopChunk.data(), loopChunk.size())) > 0) {
    EVP_DigestUpdate(loopContext, loopChunk.data(), std::size_t(count));
  }
  ::close(fd);
  return 0;
}

void MinimalLoop(benchmark::State& state) {
  // One digest runs over all the contents in the order nftw meets them, with no names and no
  // sorting, so it serves as a measure of cost and not as a value to compare.
  timedByCPU(state, [&] {
    loopContext = EVP_MD_CTX_new();
    EVP_DigestInit_ex(loopContext, EVP_sha256(), nullptr);
    ::nftw(tree.c_str(), hashOne, 64, FTW_PHYS);
    unsigned char digest[32];
    unsigned length = 0;
    EVP_DigestFinal_ex(loopContext, digest, &length);
    EVP_MD_CTX_free(loopContext);
  });
  state.SetBytesProcessed(state.iterations() * std::int64_t(treeBytes));
}

// ---- durable writes ----

const std::vector<std::uint8_t> oneMiB(1 << 20, 0x42);

// Timed by the library's own wall clock, as the wait for the disk is the larger part and uses no
// CPU.
void FileOpsDurableWrite(benchmark::State& state) {
  const std::string destination = workFolder + "/durable.bin";
  for (auto _ : state) FileOps::durableWrite(oneMiB, destination);
  state.SetBytesProcessed(state.iterations() * std::int64_t(oneMiB.size()));
}

// The usual replacement by hand: write a temporary file, flush it, rename it over the destination.
// The temporary sits in the same folder because rename can't cross file systems, and the flush
// comes before the rename so that the new name doesn't point to data still unwritten after a
// crash.
void plainReplace(benchmark::State& state, bool syncFolder) {
  const std::string destination = workFolder + "/plain.bin";
  const std::string temporary = workFolder + "/.plain.bin.tmp";
  for (auto _ : state) {
    // The rename takes the temporary name away, so each iteration creates a new file here.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    // A short write counts as a failure too, since the rate below assumes the full 1 MiB.
    if (::write(fd, oneMiB.data(), oneMiB.size()) != ssize_t(oneMiB.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    ::rename(temporary.c_str(), destination.c_str());
    // The rename changes the folder and not the file, so only a flush of the folder makes the new
    // name itself durable. A read-only descriptor is enough for that.
    if (syncFolder) {
      const int folder = ::open(workFolder.c_str(), O_RDONLY | O_DIRECTORY);
      ::fsync(folder);
      ::close(folder);
    }
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(oneMiB.size()));
}

void WriteFsyncRename(benchmark::State& state) { plainReplace(state, false); }
void WriteFsyncRenameFsyncFolder(benchmark::State& state) { plainReplace(state, true); }

// MinTime counts the manual time, so iterations go on until about 2 seconds of CPU time, not of
// wall time, have been gathered.
BENCHMARK(OpenSSLInMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(FileOpsSha256)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(OpensslDgst)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(Sha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(GLibChecksum)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(FileOpsTreeSha256)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(FindSortXargsSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(MinimalLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
// Flushes wait for the shared disk, so these are timed by the wall clock, interleaved and repeated.
BENCHMARK(WriteFsyncRename)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1)
    ->Repetitions(3);
// With three repetitions the library also reports aggregates, and RatioReporter takes their mean.
BENCHMARK(FileOpsDurableWrite)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1)
    ->Repetitions(3);
BENCHMARK(WriteFsyncRenameFsyncFolder)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1)
    ->Repetitions(3);

// Keeps the time per iteration of each benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // A benchmark run once is taken as it is. One with repetitions arrives as single runs and then
  // as aggregates, of which only the mean is kept; the single runs are skipped because their
  // repetitions count is 3.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      const bool single = run.repetitions <= 1;
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (!run.error_occurred && rate != run.counters.end() && (single || mean)) {
        // The bare function name is the key, without suffixes such as the minimum time, so that
        // printRatio can look it up by the name in the code.
        bytesPerSecond[run.run_name.function_name] = rate->second.value;
      }
    }
    // Passed on to the base class, which prints the usual table.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> bytesPerSecond;
};

// Prints nothing when either side has no rate, as after a filter or an error. Rates are in MB of a
// million bytes, and above 1 means ours is faster: 1500 MB/s against 500 MB/s gives 3.00x.
void printRatio(const std::map<std::string, double>& rates, const char* ours, const char* peer,
                const char* goal) {
  const auto a = rates.find(ours), b = rates.find(peer);
  if (a == rates.end() || b == rates.end()) return;
  std::printf("  %-20s %8.1f MB/s   vs %-28s %8.1f MB/s   %5.2fx   (goal: %s)\n", ours,
              a->second / 1e6, peer, b->second / 1e6, a->second / b->second, goal);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the inputs are made, so that --help exits without writing them.
  benchmark::Initialize(&argc, argv);
  makeInputs();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& s = reporter.bytesPerSecond;
  std::printf("\nbig file %zu MiB; tree of 20,000 small files and 20 of 20 MiB, %.0f MB\n",
              bigFileBytes >> 20, treeBytes / 1e6);
  std::printf("Ratios of rates, ours over the peer's, same run (hashing timed by CPU use):\n");
  // The goals are only printed beside the ratios; missing one doesn't change the exit status.
  printRatio(s, "FileOpsSha256", "OpenSSLInMemory", ">= 0.95");
  printRatio(s, "FileOpsSha256", "Sha256sum", ">= 3");
  printRatio(s, "FileOpsSha256", "OpensslDgst", "report");
  printRatio(s, "FileOpsSha256", "GLibChecksum", "report");
  printRatio(s, "FileOpsTreeSha256", "FindSortXargsSha256sum", ">= 2.5");
  printRatio(s, "FileOpsTreeSha256", "MinimalLoop", "report");
  printRatio(s, "FileOpsDurableWrite", "WriteFsyncRename", "report: only the folder flush more");
  printRatio(s, "FileOpsDurableWrite", "WriteFsyncRenameFsyncFolder", "report: about 1");
  // RUSAGE_SELF leaves out the tools run through the shell. Linux gives ru_maxrss in KiB, hence
  // the division by 1024.
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory of the whole run: %ld MiB (includes the 256 MiB buffer)\n",
              usage.ru_maxrss / 1024);
  // Removed only after the last benchmark, as all of them share this folder. A failure here is
  // reported but doesn't fail the run.
  if (std::system(("rm -rf '" + workFolder + "'").c_str()) != 0) {
    std::fprintf(stderr, "could not remove %s\n", workFolder.c_str());
  }
  benchmark::Shutdown();
  return 0;
}
