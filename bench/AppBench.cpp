// SPDX-License-Identifier: GPL-3.0-or-later
// The converter against its peers, side by side in one run, on the same files:
// - photos of about 12 megapixels to WebP and to "jpg+web": the job engine (a child per file, one
//   worker per processor) against the vips and vipsthumbnail command lines and ImageMagick's
//   convert (when installed), each run one file at a time;
// - a 100-page PDF to PNG at 150 dpi against pdftoppm -r 150 -png.
// Counters: files per second, and the largest resident memory of one process (one conversion
// child of the engine, one peer command), read by /usr/bin/time around each. Wall time: the engine
// converts on every core at once, the peers one file at a time, which is what a person waits for.
// The report ends with the ratios (peer time / engine time) against the goals.
//
// The photo count is CORVALIN_BENCH_PHOTOS (200 by default); the fixtures are made once per run
// in a temporary folder (vips for the photos, cairo for the PDF).
#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CorvalinApp/Jobs/JobEngine.h"
#include "EngineRun.h"

namespace {

using namespace CorvalinApp;
using namespace CorvalinBase::RequestChannel;

std::string run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return command;
}

bool installed(const char* tool) {
  gchar* path = g_find_program_in_path(tool);
  const bool found = path != nullptr;
  g_free(path);
  return found;
}

struct Fixtures {
  std::string folder;
  std::vector<std::string> photos;
  std::string pdf;

  Fixtures() {
    gchar* dir = g_dir_make_tmp("corvalin-bench-XXXXXX", nullptr);
    folder = dir;
    g_free(dir);
    const char* countText = std::getenv("CORVALIN_BENCH_PHOTOS");
    const int count = countText != nullptr ? std::atoi(countText) : 200;
    // One photo-like 4256 × 2832 picture (12 megapixels: noise over gradients), copied.
    run("cd " + folder + " && vips gaussnoise n.v 4256 2832 --sigma 40 --mean 128 && "
        "vips xyz xyz.v 4256 2832 && vips extract_band xyz.v x.v 0 && vips linear x.v g.v 0.05 0 && "
        "vips add n.v g.v s.v && vips cast s.v c.v uchar && "
        "vips bandjoin 'c.v c.v c.v' rgb.v && vips copy rgb.v photo.jpg[Q=92] --interpretation srgb && "
        "rm -f *.v");
    for (int i = 0; i < count; ++i) {
      const std::string path = folder + "/photo-" + std::to_string(i) + ".jpg";
      run("cp " + folder + "/photo.jpg '" + path + "'");
      photos.push_back(path);
    }
    pdf = folder + "/book.pdf";
    cairo_surface_t* surface = cairo_pdf_surface_create(pdf.c_str(), 612, 792);
    cairo_t* cr = cairo_create(surface);
    for (int page = 0; page < 100; ++page) {
      cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
      cairo_set_font_size(cr, 11);
      for (int line = 0; line < 50; ++line) {
        cairo_move_to(cr, 60, 60 + line * 13.5);
        cairo_show_text(cr, ("Page " + std::to_string(page + 1) + ", line " + std::to_string(line + 1) +
                             ": the quick brown fox jumps over the lazy dog, again and again.")
                                .c_str());
      }
      cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
      cairo_rectangle(cr, 60, 740, 200 + page, 20);
      cairo_fill(cr);
      cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  ~Fixtures() { run("rm -rf '" + folder + "'"); }

  // A fresh output folder for one run.
  std::string outFolder(const std::string& name) const {
    const std::string path = folder + "/" + name;
    run("rm -rf '" + path + "' && mkdir -p '" + path + "'");
    return path;
  }
};

Fixtures& fixtures() {
  static Fixtures instance;
  return instance;
}

// Every process run under /usr/bin/time appends its peak resident KiB to this file.
std::string memoryLog() { return fixtures().folder + "/peak-kib.txt"; }

void clearMemoryLog() { std::remove(memoryLog().c_str()); }

// The largest peak resident memory of one process, and the CPU time of all together.
struct Measured {
  double peakMiB = 0;
  double cpuSeconds = 0;
};

Measured measured() {
  std::ifstream in(memoryLog());
  Measured result;
  long kib = 0;
  double user = 0, system = 0;
  while (in >> kib >> user >> system) {
    result.peakMiB = std::max(result.peakMiB, static_cast<double>(kib) / 1024.0);
    result.cpuSeconds += user + system;
  }
  return result;
}

// The engine's children started through /usr/bin/time: a script that runs corvalin-app as is.
std::string measuredChild() {
  const std::string path = fixtures().folder + "/measured-child";
  std::ofstream(path) << "#!/bin/sh\nexec /usr/bin/time -a -o '" << memoryLog() << "' -f '%M %U %S' '"
                      << CORVALIN_APP_BINARY << "' \"$@\"\n";
  chmod(path.c_str(), 0755);
  return path;
}

// Runs one request through a job engine whose children are the built corvalin-app.
void engineRun(benchmark::State& state, const std::vector<std::string>& paths, const std::string& suffix) {
  JobEngine::Options options;
  options.childExecutable = measuredChild();
  if (Bench::convertThroughEngine(paths, suffix, options) != paths.size()) {
    state.SkipWithError("not every file was converted");
  }
}

// Copies of the photos in a fresh folder, so outputs land beside them and never collide.
std::vector<std::string> stagedPhotos(const std::string& name) {
  const std::string folder = fixtures().outFolder(name);
  std::vector<std::string> copies;
  for (const auto& photo : fixtures().photos) {
    const std::string copy = folder + "/" + photo.substr(photo.rfind('/') + 1);
    if (link(photo.c_str(), copy.c_str()) != 0) run("cp '" + photo + "' '" + copy + "'");
    copies.push_back(copy);
  }
  return copies;
}

void reportFiles(benchmark::State& state, std::size_t files) {
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

// The processes' peak memory and their CPU time per file (independent of the machine's load,
// unlike the wall time).
void peakMemory(benchmark::State& state, std::size_t files) {
  const Measured m = measured();
  state.counters["peak MiB"] = m.peakMiB;
  state.counters["CPU s/file"] = m.cpuSeconds / static_cast<double>(files);
  state.counters["CPU s"] = m.cpuSeconds;
}

void BM_Engine(benchmark::State& state, const std::string& suffix) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto photos = stagedPhotos("engine-" + suffix);
    clearMemoryLog();
    state.ResumeTiming();
    engineRun(state, photos, suffix);
  }
  reportFiles(state, fixtures().photos.size());
  peakMemory(state, fixtures().photos.size());
}

// One command per file, one file at a time; {in} and {out} stand for the paths.
void BM_PerFile(benchmark::State& state, const char* tool, std::string pattern, std::string extension) {
  if (!installed(tool)) {
    state.SkipWithError((std::string(tool) + " is not installed").c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const auto photos = stagedPhotos(std::string("peer-") + tool + extension);
    clearMemoryLog();
    state.ResumeTiming();
    for (const auto& photo : photos) {
      std::string command = pattern;
      const std::string out = photo.substr(0, photo.rfind('.')) + extension;
      command.replace(command.find("{in}"), 4, "'" + photo + "'");
      command.replace(command.find("{out}"), 5, "'" + out);
      run("/usr/bin/time -a -o '" + memoryLog() + "' -f '%M %U %S' " + command);
    }
  }
  reportFiles(state, fixtures().photos.size());
  peakMemory(state, fixtures().photos.size());
}

void BM_PdfEngine(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string folder = fixtures().outFolder("pdf-engine");
    const std::string copy = folder + "/book.pdf";
    run("cp '" + fixtures().pdf + "' '" + copy + "'");
    clearMemoryLog();
    state.ResumeTiming();
    engineRun(state, {copy}, "png");
  }
  reportFiles(state, 100);
  peakMemory(state, 1);
}

void BM_Pdftoppm(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string folder = fixtures().outFolder("pdf-peer");
    clearMemoryLog();
    state.ResumeTiming();
    run("/usr/bin/time -a -o '" + memoryLog() + "' -f '%M %U %S' pdftoppm -r 150 -png '" + fixtures().pdf +
        "' '" + folder + "/book'");
  }
  reportFiles(state, 100);
  peakMemory(state, 1);
}

BENCHMARK_CAPTURE(BM_Engine, webp, std::string("webp"))->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_PerFile, vips_webp, "vips", "vips copy {in} {out}[Q=85]'", ".webp")
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_PerFile, convert_webp, "convert", "convert {in} -quality 85 {out}'", ".webp")
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Engine, jpg_web, std::string("jpg+web"))->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_PerFile, vipsthumbnail_web, "vipsthumbnail",
                  "vipsthumbnail {in} --size 2048x2048 --export-profile srgb -o {out}[Q=82,interlace,strip,optimize_coding]'",
                  " (web).jpg")
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_PerFile, vips_web, "vips",
                  "vips thumbnail {in} {out}[Q=82,interlace,strip,optimize_coding]' 2048 --height 2048 --size down",
                  " (web).jpg")
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_PerFile, convert_web, "convert",
                  "convert {in} -auto-orient -resize '2048x2048>' -strip -interlace JPEG -quality 82 {out}'",
                  " (web).jpg")
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PdfEngine)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Pdftoppm)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Keeps each benchmark's wall time for the ratio table.
class Recording : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
        seconds[run.run_name.str()] = run.GetAdjustedRealTime();
        const auto cpu = run.counters.find("CPU s");
        if (cpu != run.counters.end()) cpuSeconds[run.run_name.str()] = cpu->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
  std::map<std::string, double> cpuSeconds;  // of every process the benchmark ran
};

// Whether a run's name ("BM_Engine/webp/iterations:1/real_time") is that benchmark's.
bool named(const std::string& run, const std::string& benchmark) {
  return run == benchmark || run.rfind(benchmark + "/", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recording reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  struct Ratio {
    const char* engine;
    const char* peer;
    double goal;
  } const ratios[] = {
      {"BM_Engine/webp", "BM_PerFile/vips_webp", 1.5},
      {"BM_Engine/webp", "BM_PerFile/convert_webp", 4},
      {"BM_Engine/jpg_web", "BM_PerFile/vips_web", 1.5},
      {"BM_Engine/jpg_web", "BM_PerFile/vipsthumbnail_web", 1.5},
      {"BM_Engine/jpg_web", "BM_PerFile/convert_web", 4},
      {"BM_PdfEngine", "BM_Pdftoppm", 1},
  };
  std::printf("\nratios (peer time / engine time: wall, goal in brackets; then CPU of all processes):\n");
  for (const auto& ratio : ratios) {
    const auto engine = std::find_if(reporter.seconds.begin(), reporter.seconds.end(),
                                     [&](const auto& e) { return named(e.first, ratio.engine); });
    const auto peer = std::find_if(reporter.seconds.begin(), reporter.seconds.end(),
                                   [&](const auto& e) { return named(e.first, ratio.peer); });
    if (engine == reporter.seconds.end() || peer == reporter.seconds.end()) continue;
    const double value = peer->second / engine->second;
    const auto cpu = [&](const char* name) {
      const auto& all = reporter.cpuSeconds;
      const auto found = std::find_if(all.begin(), all.end(), [&](const auto& e) { return named(e.first, name); });
      return found == all.end() ? 0.0 : found->second;
    };
    const double cpuRatio = cpu(ratio.engine) > 0 ? cpu(ratio.peer) / cpu(ratio.engine) : 0;
    std::printf("  %-20s vs %-32s wall %6.2fx  [>= %.1fx] %-6s  CPU %6.2fx\n", ratio.engine, ratio.peer,
                value, ratio.goal, value >= ratio.goal ? "met" : "MISSED", cpuRatio);
  }
  benchmark::Shutdown();
  return 0;
}
