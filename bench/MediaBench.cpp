// SPDX-License-Identifier: GPL-3.0-or-later
// The media and office engines against their engines' own command lines, side by side:
//   Video720p/JobEngine  the whole converter: a "mp4+720p" request through the job engine, its
//                        isolated corvalin-app child, the staging folder and the output's move
//   Video720p/Converter  MediaEngine::convert to "mp4+720p" (probe, command, progress, checks)
//   Video720p/ByHand     the same ffmpeg command line, run directly
//   VideoProbe           the one thing the converter runs besides that command: its ffprobe of
//                        the source (a fixed cost, measurable where the load hides a 3 % difference)
//   Docx20/Converter     20 DOCX to PDF through OfficeEngine, one warm office per core
//   Docx20/SofficeEach   the same 20 as 20 separate `soffice --convert-to pdf` runs
//   Docx20/SofficeBatch  the same 20 in one `soffice --convert-to pdf` run
// Fixtures are made once (FFmpeg's test source; python3-docx). Each figure is one whole run; the
// ratios are what matters. The video peers are meant to run with repetitions in random
// interleaving, so a change in the machine's load falls on all three alike:
//   MediaBench --benchmark_filter=Video --benchmark_repetitions=10
//              --benchmark_enable_random_interleaving=true  (one command line)
#include <benchmark/benchmark.h>
#include <glib.h>

#include <filesystem>
#include <thread>

#include <condition_variable>
#include <mutex>

#include "CorvalinApp/Engines/Engines.h"
#include "CorvalinApp/Jobs/JobEngine.h"
#include "CorvalinApp/Engines/MediaEngine.h"
#include "CorvalinApp/Engines/OfficeEngine.h"

namespace {

using namespace CorvalinApp;

std::string folder() {
  static const std::string path = [] {
    std::string pattern = std::string(g_get_tmp_dir()) + "/corvalin-media-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return path;
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gint status = 0;
  if (!g_spawn_sync(nullptr, args.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                             G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, nullptr, &status, nullptr)) {
    return -1;
  }
  return status;
}

const std::string& video() {
  static const std::string path = [] {
    const std::string p = folder() + "/clip.mp4";
    run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=1920x1080:rate=30:duration=6", "-f", "lavfi", "-i",
         "sine=frequency=440:duration=6", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
         "-shortest", p});
    return p;
  }();
  return path;
}

void Video720pJobEngine(benchmark::State& state) {
  using namespace CorvalinBase::RequestChannel;
  Registry registry;
  registerBuiltInConverters(registry);
  JobEngine::Options options;
  options.childExecutable = CORVALIN_APP_BINARY;
  std::mutex mutex;
  std::condition_variable doneSignal;
  std::optional<Reply> done;
  JobEngine engine(registry, options, [&](const Reply& reply) {
    if (reply.state != Reply::State::done) return;
    std::lock_guard lock(mutex);
    done = reply;
    doneSignal.notify_all();
  });
  // The source in a folder of its own, where the output is placed.
  const std::string source = folder() + "/job/clip.mp4";
  std::filesystem::create_directories(folder() + "/job");
  std::filesystem::copy_file(video(), source, std::filesystem::copy_options::overwrite_existing);
  int round = 0;
  for (auto _ : state) {
    std::filesystem::remove(folder() + "/job/clip (720p).mp4");
    {
      std::lock_guard lock(mutex);
      done.reset();
    }
    engine.submit(Request("BENCH-" + std::to_string(round++), Action::convert, {source},
                          std::string("mp4+720p"), true));
    std::unique_lock lock(mutex);
    doneSignal.wait(lock, [&] { return done.has_value(); });
    if (done->items.empty() || done->items.front().status != Status::converted) {
      state.SkipWithError("the converter did not convert the video");
    }
  }
}

void Video720pConverter(benchmark::State& state) {
  const auto engine = MediaEngine::find();
  const std::string out = folder() + "/converter.mp4";
  const std::string& source = video();  // made before the clock runs
  for (auto _ : state) {
    std::filesystem::remove(out);
    engine->convert(source, "mp4+720p", out);
  }
}

void Video720pByHand(benchmark::State& state) {
  const auto engine = MediaEngine::find();
  const std::string out = folder() + "/by-hand.mp4";
  const auto info = engine->probe(video());
  auto command = engine->commands(info, video(), "mp4+720p", out, folder()).front();
  command.insert(command.begin(), "ffmpeg");
  for (auto _ : state) {
    std::filesystem::remove(out);
    if (run(command) != 0) state.SkipWithError("ffmpeg failed");
  }
}

void VideoProbe(benchmark::State& state) {
  const auto engine = MediaEngine::find();
  const std::string& source = video();
  for (auto _ : state) benchmark::DoNotOptimize(engine->probe(source));
}

std::vector<std::string> documents() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> paths;
    std::filesystem::create_directories(folder() + "/docs");
    std::string script =
        "import sys, docx\n"
        "for i in range(20):\n"
        "    d = docx.Document()\n"
        "    d.add_heading('Report %d' % (i + 1), 0)\n"
        "    for j in range(30):\n"
        "        d.add_paragraph('Paragraph %d of report %d: the tide comes in twice a day.' % (j, i))\n"
        "    d.save(sys.argv[1] + '/report-%02d.docx' % (i + 1))\n";
    run({"/usr/bin/python3", "-c", script, folder() + "/docs"});
    for (int i = 1; i <= 20; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/report-%02d.docx", i);
      paths.push_back(folder() + "/docs" + name);
    }
    return paths;
  }();
  return list;
}

void Docx20Converter(benchmark::State& state) {
  const auto docs = documents();
  const std::string profiles = folder() + "/profiles";
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : state) {
    state.PauseTiming();
    const std::string out = folder() + "/converter-pdf";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    state.ResumeTiming();
    // A fresh engine each round; the profiles stay, as they do between runs of the converter.
    auto engine = OfficeEngine::find(workers, profiles);
    engine->stopAll();
    std::vector<std::thread> threads;
    std::atomic<std::size_t> next{0};
    for (std::size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        for (std::size_t i; (i = next++) < docs.size();) {
          engine->convert(docs[i], "pdf", out + "/" + std::to_string(i) + ".pdf");
        }
      });
    }
    for (auto& t : threads) t.join();
    engine->stopAll();
  }
}

void Docx20SofficeEach(benchmark::State& state) {
  const auto docs = documents();
  const auto soffice = *Engines::detect().soffice;
  const std::string profile = "-env:UserInstallation=file://" + folder() + "/peer-profile";
  const std::string out = folder() + "/each-pdf";
  for (auto _ : state) {
    for (const auto& doc : docs) {
      run({soffice, "--headless", profile, "--convert-to", "pdf", "--outdir", out, doc});
    }
  }
}

void Docx20SofficeBatch(benchmark::State& state) {
  const auto docs = documents();
  const auto soffice = *Engines::detect().soffice;
  const std::string profile = "-env:UserInstallation=file://" + folder() + "/peer-profile";
  std::vector<std::string> argv = {soffice, "--headless", profile, "--convert-to", "pdf",
                                   "--outdir", folder() + "/batch-pdf"};
  argv.insert(argv.end(), docs.begin(), docs.end());
  for (auto _ : state) run(argv);
}

BENCHMARK(Video720pJobEngine)->Name("Video720p/JobEngine")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Video720pConverter)->Name("Video720p/Converter")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Video720pByHand)->Name("Video720p/ByHand")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(VideoProbe)->Name("VideoProbe")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Docx20Converter)->Name("Docx20/Converter")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Docx20SofficeEach)->Name("Docx20/SofficeEach")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Docx20SofficeBatch)->Name("Docx20/SofficeBatch")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
