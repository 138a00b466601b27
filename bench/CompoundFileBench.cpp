// SPDX-License-Identifier: GPL-3.0-or-later
// Compound files against their peers, side by side in one run:
//   reading: open, list every storage and read every stream, here and with libgsf's library in
//   the same process (both from the same bytes in memory), and python3-olefile (its own timing);
//   writing: CompoundFileWriter::data() for a tree, libgsf's writer into memory for the same
//   tree, and `gsf createole` from the same tree as a folder; data() at 1×, 4× and 16× content.
//   listing: `corvalin cfb list` against `gsf list` on a sparse 1 GB file, as processes;
//   reading from the file (pread) against libgsf's stdio input.
// Peers in other processes are timed by their CPU time, and so are ours in the ratios.
// The tree is generated here: CFB_BENCH_MB (default 113) megabytes in 5806 streams, like a large
// office document. Ratios against the peers are printed after the table.
#include <benchmark/benchmark.h>
#include <gsf/gsf.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>

#include <fcntl.h>

#include "CorvalinBase/CompoundFile.h"
#include "CorvalinBase/internal/CfbLayout.h"

using namespace CorvalinBase;
using Node = CompoundFileWriter::Node;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t streamCount = 5806;

std::size_t totalBytes() {
  const char* mb = std::getenv("CFB_BENCH_MB");
  return static_cast<std::size_t>(mb ? std::atof(mb) * 1e6 : 113e6);
}

// Storages of a few dozen streams, some nested; three in five streams are small (mini stream),
// the rest share what remains of the total.
// scale multiplies both the number of streams and the content.
CompoundFileWriter makeTree(double scale) {
  std::mt19937 random(42);
  const auto streams = static_cast<std::size_t>(static_cast<double>(streamCount) * scale);
  const std::size_t small = streams * 3 / 5;
  const std::size_t large = std::max<std::size_t>(1, streams - small);
  const std::size_t smallBytes = small * 1500;
  const auto target = static_cast<std::size_t>(static_cast<double>(totalBytes()) * scale);
  const std::size_t largeAverage = target > smallBytes ? (target - smallBytes) / large : 4096;
  CompoundFileWriter writer;
  std::vector<std::shared_ptr<Node>> storages{writer.root()};
  for (int i = 0; i < std::max(1, static_cast<int>(100 * scale)); ++i) {
    auto parent = storages[random() % storages.size()];
    storages.push_back(parent->add(Node::storage("Storage" + std::to_string(i))));
  }
  for (std::size_t i = 0; i < streams; ++i) {
    const bool isSmall = i % 5 < 3;
    std::size_t length =
        isSmall ? 1 + random() % 2999
                : std::max<std::size_t>(4096, largeAverage / 2 + random() % (largeAverage + 1));
    ByteBuffer content(length);
    std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u;
    for (auto& b : content) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    storages[random() % storages.size()]->add(
        Node::stream("Stream" + std::to_string(i), std::move(content)));
  }
  return writer;
}

struct Fixture {
  CompoundFileWriter tree;
  ByteBuffer file;
  fs::path dir;
  fs::path filePath;
  fs::path treePath;

  Fixture() : tree(makeTree(1.0)), file(tree.data()) {
    dir = fs::temp_directory_path() / ("cfb-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    filePath = dir / "bench.cfb";
    std::ofstream(filePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    treePath = dir / "tree";
    writeFolder(tree.root(), treePath);
  }
  ~Fixture() { fs::remove_all(dir); }

  static void writeFolder(const std::shared_ptr<Node>& node, const fs::path& path) {
    fs::create_directories(path);
    for (const auto& child : node->children) {
      if (child->data) {
        std::ofstream(path / child->name(), std::ios::binary)
            .write(reinterpret_cast<const char*>(child->data->data()),
                   static_cast<std::streamsize>(child->data->size()));
      } else {
        writeFolder(child, path / child->name());
      }
    }
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Lists every storage and reads every stream of an open file; returns the bytes read.
std::size_t readAll(const CompoundFile& file) {
  std::size_t total = 0;
  std::vector<std::int64_t> pending{0};
  while (!pending.empty()) {
    const std::int64_t storage = pending.back();
    pending.pop_back();
    for (const std::int64_t child : file.children(storage)) {
      const auto kind = file.entries()[static_cast<std::size_t>(child)].kind;
      if (kind == CompoundFile::kindStream) {
        total += file.stream(child).size();
      } else if (kind == CompoundFile::kindStorage) {
        pending.push_back(child);
      }
    }
  }
  return total;
}

// Opens from bytes in memory and reads everything.
std::size_t readAllCorvalin(const ByteBuffer& bytes) {
  return readAll(CompoundFile(ByteView(std::shared_ptr<const void>(), bytes.data(), bytes.size())));
}

// The same from the file: the reader reads through the descriptor with pread.
std::size_t readAllCorvalin(const fs::path& path) { return readAll(CompoundFile(path)); }

std::size_t readAllGsf(GsfInfile* storage) {
  std::size_t total = 0;
  const int count = gsf_infile_num_children(storage);
  for (int i = 0; i < count; ++i) {
    GsfInput* child = gsf_infile_child_by_index(storage, i);
    if (GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0) {
      total += readAllGsf(GSF_INFILE(child));
    } else {
      // Into a buffer of the caller's, as libgsf's API requires (ours returns a view).
      ByteBuffer content(static_cast<std::size_t>(gsf_input_size(child)));
      if (!content.empty() && !gsf_input_read(child, content.size(), content.data())) std::abort();
      total += content.size();
    }
    g_object_unref(child);
  }
  return total;
}

std::size_t readAllGsf(const ByteBuffer& bytes) {
  GsfInput* input = gsf_input_memory_new(bytes.data(), static_cast<gsf_off_t>(bytes.size()), FALSE);
  GError* error = nullptr;
  GsfInfile* file = gsf_infile_msole_new(input, &error);
  if (!file) std::abort();
  const std::size_t total = readAllGsf(file);
  g_object_unref(file);
  g_object_unref(input);
  return total;
}

std::size_t readAllGsf(const fs::path& path) {
  GError* error = nullptr;
  GsfInput* input = gsf_input_stdio_new(path.c_str(), &error);
  if (!input) std::abort();
  GsfInfile* file = gsf_infile_msole_new(input, &error);
  if (!file) std::abort();
  const std::size_t total = readAllGsf(file);
  g_object_unref(file);
  g_object_unref(input);
  return total;
}

void writeGsf(GsfOutfile* storage, const std::shared_ptr<Node>& node) {
  for (const auto& child : node->children) {
    GsfOutput* output =
        gsf_outfile_new_child(GSF_OUTFILE(storage), child->name().c_str(), !child->data);
    if (child->data) {
      if (!child->data->empty()) gsf_output_write(output, child->data->size(), child->data->data());
    } else {
      writeGsf(GSF_OUTFILE(output), child);
    }
    gsf_output_close(output);
    g_object_unref(output);
  }
}

std::size_t writeAllGsf(const CompoundFileWriter& tree) {
  GsfOutput* sink = gsf_output_memory_new();
  GsfOutfile* file = gsf_outfile_msole_new(sink);
  writeGsf(file, tree.root());
  gsf_output_close(GSF_OUTPUT(file));
  g_object_unref(file);
  const auto size = static_cast<std::size_t>(gsf_output_size(sink));
  g_object_unref(sink);
  return size;
}

// The CPU time (user + system) the command's processes used: on a machine shared with other
// work, wall time measures the neighbours as much as the peer.
double runTimed(const std::string& command) {
  auto used = [] {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  };
  const double before = used();
  if (std::system(command.c_str()) != 0) return -1;
  return used() - before;
}

void BM_ReadAll_Corvalin(benchmark::State& state) {
  const ByteBuffer& bytes = fixture().file;
  for (auto _ : state) benchmark::DoNotOptimize(readAllCorvalin(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ReadAll_LibgsfInProcess(benchmark::State& state) {
  const ByteBuffer& bytes = fixture().file;
  if (readAllGsf(bytes) != readAllCorvalin(bytes)) state.SkipWithError("the readers disagree");
  for (auto _ : state) benchmark::DoNotOptimize(readAllGsf(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ReadAllFromFile_Corvalin(benchmark::State& state) {
  const fs::path& path = fixture().filePath;
  for (auto _ : state) benchmark::DoNotOptimize(readAllCorvalin(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().file.size()));
}

void BM_ReadAllFromFile_LibgsfStdio(benchmark::State& state) {
  const fs::path& path = fixture().filePath;
  if (readAllGsf(path) != readAllCorvalin(path)) state.SkipWithError("the readers disagree");
  for (auto _ : state) benchmark::DoNotOptimize(readAllGsf(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().file.size()));
}

// A sparse compound file of about 1 GB laid out here: 5806 streams of equal size, each in
// consecutive sectors, under a balanced sibling tree; 512-byte sectors, so the FAT is 8 MB and
// the DIFAT 129 sectors. Only the header, directory, FAT and DIFAT hold bytes.
fs::path listFile() {
  static const fs::path path = [] {
    const fs::path file = fixture().dir / "list-1GB.cfb";
    constexpr std::uint64_t S = 512, count = 5806, total = 1000000000;
    const std::uint64_t streamSectors = total / count / S;
    const std::uint64_t dirSectors = (count + 1 + 3) / 4;
    const std::uint64_t n = dirSectors + count * streamSectors;
    const auto layout = internal::cfbFATLayout(n);
    const std::uint64_t F = layout.fatSectors, D = layout.difatSectors;
    auto put32 = [](ByteBuffer& b, std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    ByteBuffer fat(F * S, 0xFF);
    for (std::uint64_t i = 0; i + 1 < dirSectors; ++i) put32(fat, 4 * i, static_cast<std::uint32_t>(i + 1));
    put32(fat, 4 * (dirSectors - 1), 0xFFFFFFFE);
    ByteBuffer directory(dirSectors * S, 0);
    auto entry = [&](std::uint64_t r, const std::string& name, std::uint8_t kind,
                     std::uint32_t start, std::uint32_t size) {
      const std::size_t o = r * 128;
      for (std::size_t k = 0; k < name.size(); ++k) directory[o + 2 * k] = static_cast<std::uint8_t>(name[k]);
      directory[o + 64] = static_cast<std::uint8_t>(2 * name.size() + 2);
      directory[o + 66] = kind;
      directory[o + 67] = 1;
      for (int f = 68; f < 80; ++f) directory[o + f] = 0xFF;
      put32(directory, o + 116, start);
      put32(directory, o + 120, size);
    };
    for (std::uint64_t r = count + 1; r < dirSectors * 4; ++r) {
      for (int f = 68; f < 80; ++f) directory[r * 128 + f] = 0xFF;
    }
    entry(0, "Root Entry", 5, 0xFFFFFFFE, 0);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t first = dirSectors + i * streamSectors;
      entry(i + 1, "Stream" + std::to_string(i), 2, static_cast<std::uint32_t>(first),
            static_cast<std::uint32_t>(streamSectors * S));
      for (std::uint64_t k = 0; k + 1 < streamSectors; ++k) {
        put32(fat, 4 * (first + k), static_cast<std::uint32_t>(first + k + 1));
      }
      put32(fat, 4 * (first + streamSectors - 1), 0xFFFFFFFE);
    }
    // A balanced sibling tree over entries 1 … count (their names sort like their numbers only
    // within equal lengths; the reader and gsf both take the links as they are).
    std::function<std::uint32_t(std::uint64_t, std::uint64_t)> build = [&](std::uint64_t lo,
                                                                            std::uint64_t hi) {
      if (lo > hi) return 0xFFFFFFFFu;
      const std::uint64_t mid = (lo + hi) / 2;
      put32(directory, mid * 128 + 68, mid > lo ? build(lo, mid - 1) : 0xFFFFFFFFu);
      put32(directory, mid * 128 + 72, build(mid + 1, hi));
      return static_cast<std::uint32_t>(mid);
    };
    put32(directory, 76, build(1, count));
    for (std::uint64_t k = 0; k < F; ++k) put32(fat, 4 * (n + k), 0xFFFFFFFD);
    for (std::uint64_t d = 0; d < D; ++d) put32(fat, 4 * (n + F + d), 0xFFFFFFFC);
    ByteBuffer header(S, 0);
    const std::uint8_t magic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::copy(std::begin(magic), std::end(magic), header.begin());
    header[24] = 0x3E;
    header[26] = 3;
    header[28] = 0xFE;
    header[29] = 0xFF;
    header[30] = 9;
    header[32] = 6;
    put32(header, 44, static_cast<std::uint32_t>(F));
    put32(header, 48, 0);
    put32(header, 56, 4096);
    put32(header, 60, 0xFFFFFFFE);
    put32(header, 68, D > 0 ? static_cast<std::uint32_t>(n + F) : 0xFFFFFFFE);
    put32(header, 72, static_cast<std::uint32_t>(D));
    for (std::uint64_t k = 0; k < 109; ++k) {
      put32(header, 76 + 4 * k, k < F ? static_cast<std::uint32_t>(n + k) : 0xFFFFFFFF);
    }
    ByteBuffer difat(D * S, 0xFF);
    for (std::uint64_t d = 0; d < D; ++d) {
      for (std::uint64_t i = 0; i < 127; ++i) {
        const std::uint64_t k = 109 + 127 * d + i;
        if (k < F) put32(difat, d * S + 4 * i, static_cast<std::uint32_t>(n + k));
      }
      put32(difat, d * S + 508, d + 1 < D ? static_cast<std::uint32_t>(n + F + d + 1) : 0xFFFFFFFE);
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto write = [&](const ByteBuffer& bytes, std::uint64_t sector) {
      if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(sector * S)) !=
          static_cast<ssize_t>(bytes.size())) {
        std::abort();
      }
    };
    if (::ftruncate(fd, static_cast<off_t>((1 + n + F + D) * S)) != 0) std::abort();
    write(header, 0);
    write(directory, 1);
    write(fat, 1 + n);
    write(difat, 1 + n + F);
    ::close(fd);
    return file;
  }();
  return path;
}

fs::path toolPath() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "corvalin";
}

void BM_List1GB_Corvalin(benchmark::State& state) {
  const std::string command =
      toolPath().string() + " cfb list " + listFile().string() + " > /dev/null";
  for (auto _ : state) {
    const double seconds = runTimed(command);
    if (seconds < 0) {
      state.SkipWithError("corvalin cfb list failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_List1GB_Gsf(benchmark::State& state) {
  const std::string command = "gsf list " + listFile().string() + " > /dev/null";
  for (auto _ : state) {
    const double seconds = runTimed(command);
    if (seconds < 0) {
      state.SkipWithError("gsf list failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_ReadAll_Olefile(benchmark::State& state) {
  // olefile times itself (CPU time), so the interpreter's start-up is not counted against it.
  const std::string script =
      "import olefile,sys,time\n"
      "t=time.process_time()\n"
      "o=olefile.OleFileIO(sys.argv[1])\n"
      "n=sum(len(o.openstream(p).read()) for p in o.listdir(streams=True,storages=False))\n"
      "print(time.process_time()-t)\n";
  const fs::path scriptPath = fixture().dir / "olefile_read.py";
  std::ofstream(scriptPath) << script;
  for (auto _ : state) {
    const std::string command =
        "/usr/bin/python3 " + scriptPath.string() + " " + fixture().filePath.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    double seconds = -1;
    if (pipe) {
      if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
      ::pclose(pipe);
    }
    if (seconds < 0) {
      state.SkipWithError("python3-olefile failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_Write_Corvalin(benchmark::State& state) {
  const CompoundFileWriter& tree = fixture().tree;
  for (auto _ : state) benchmark::DoNotOptimize(tree.data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().file.size()));
}

void BM_Write_LibgsfInProcess(benchmark::State& state) {
  const CompoundFileWriter& tree = fixture().tree;
  for (auto _ : state) benchmark::DoNotOptimize(writeAllGsf(tree));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().file.size()));
}

void BM_Write_GsfCreateole(benchmark::State& state) {
  const fs::path out = fixture().dir / "gsf.ole";
  const std::string command = "cd " + fixture().treePath.string() + " && gsf createole " +
                              out.string() + " * > /dev/null 2>&1";
  for (auto _ : state) {
    const double seconds = runTimed(command);
    if (seconds < 0) {
      state.SkipWithError("gsf createole failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_Write_CorvalinScaled(benchmark::State& state) {
  const CompoundFileWriter tree = makeTree(static_cast<double>(state.range(0)) / 16.0);
  std::size_t size = 0;
  for (auto _ : state) {
    const ByteBuffer bytes = tree.data();
    size = bytes.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["MB"] = static_cast<double>(size) / 1e6;
}

BENCHMARK(BM_ReadAll_Corvalin)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadAll_LibgsfInProcess)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadAllFromFile_Corvalin)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadAllFromFile_LibgsfStdio)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_List1GB_Corvalin)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_List1GB_Gsf)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_ReadAll_Olefile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_Write_Corvalin)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Write_LibgsfInProcess)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Write_GsfCreateole)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
// 1×, 4× and 16× of a sixteenth of the full tree (streams and content). The smaller outputs
// stay partly in the caches, so the per-byte cost rises a little with size without the work
// growing faster than the content.
BENCHMARK(BM_Write_CorvalinScaled)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(4)->Arg(16);

// Collects each run's CPU time per iteration, to print the ratios after the usual table. The
// peers in other processes report their own CPU time as the manual time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.iterations > 0) {
        const bool manual = run.benchmark_name().find("manual_time") != std::string::npos;
        seconds[run.benchmark_name()] =
            (manual ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime()) / 1e3;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // A fixed threshold: glibc's moving one would let buffers below 32 MB reuse warm pages while
  // larger ones fault in fresh pages on every call, which hides how the work itself scales.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  benchmark::Initialize(&argc, argv);
  std::cerr << "generating " << totalBytes() / 1000000 << " MB in " << streamCount << " streams…\n";
  fixture();
  std::cerr << "file: " << fixture().file.size() << " bytes\n";
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto time = [&](const std::string& prefix) -> double {
    for (const auto& [name, s] : reporter.seconds) {
      if (name.rfind(prefix, 0) == 0) return s;
    }
    return 0;
  };
  auto ratio = [&](const char* what, const std::string& peer, const std::string& ours,
                   const char* goal) {
    const double a = time(peer), b = time(ours);
    if (a > 0 && b > 0) std::printf("%-44s %7.2fx   (goal %s)\n", what, a / b, goal);
  };
  std::printf("\nSpeed-up against the peer (peer CPU time / our CPU time):\n");
  ratio("read all vs libgsf library, same process", "BM_ReadAll_LibgsfInProcess",
        "BM_ReadAll_Corvalin", ">= 1x");
  ratio("read all from the file vs libgsf (stdio input)", "BM_ReadAllFromFile_LibgsfStdio",
        "BM_ReadAllFromFile_Corvalin", ">= 1x");
  ratio("cfb list of 1 GB vs gsf list (CPU time)", "BM_List1GB_Gsf", "BM_List1GB_Corvalin",
        ">= 1x");
  ratio("read all vs python3-olefile", "BM_ReadAll_Olefile", "BM_ReadAll_Corvalin", ">= 20x");
  ratio("data() vs gsf createole", "BM_Write_GsfCreateole", "BM_Write_Corvalin", ">= 2x");
  ratio("data() vs libgsf writer into memory", "BM_Write_LibgsfInProcess", "BM_Write_Corvalin",
        "(for reference)");
  const double one = time("BM_Write_CorvalinScaled/1"), four = time("BM_Write_CorvalinScaled/4"),
               sixteen = time("BM_Write_CorvalinScaled/16");
  if (one > 0) {
    std::printf(
        "data() time at 4x / 1x content: %.2f, 16x / 1x: %.2f, 16x / 4x: %.2f"
        "   (linear: 4, 16, 4)\n",
        four / one, sixteen / one, sixteen / four);
  }
  benchmark::Shutdown();
  return 0;
}
