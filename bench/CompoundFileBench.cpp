// Compound files against their peers, side by side in one run:
//   reading: open, list every storage and read every stream, here and with libgsf's library in
//   the same process (both from the same bytes in memory), and python3-olefile (its own timing);
//   writing: CompoundFileWriter::data() for a tree, libgsf's writer into memory for the same
//   tree, and `gsf createole` from the same tree as a folder; data() at 1×, 4× and 16× content.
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

#include "CorvalinBase/CompoundFile.h"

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

// Opens, lists every storage, reads every stream; returns the bytes read.
std::size_t readAllCorvalin(const ByteBuffer& bytes) {
  const CompoundFile file(ByteView(std::shared_ptr<const void>(), bytes.data(), bytes.size()));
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

std::size_t readAllGsf(GsfInfile* storage) {
  std::size_t total = 0;
  const int count = gsf_infile_num_children(storage);
  for (int i = 0; i < count; ++i) {
    GsfInput* child = gsf_infile_child_by_index(storage, i);
    if (GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0) {
      total += readAllGsf(GSF_INFILE(child));
    } else {
      // Into a buffer of our own, as the reader above returns each stream as a new buffer.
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
