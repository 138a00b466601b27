// SPDX-License-Identifier: GPL-3.0-or-later
// What confinement costs, side by side in one run, on the same files through the job engine and
// the built corvalin-app (the launcher, a child per file, the office keeper and its office):
// - 24 photos of about 12 megapixels to "jpg+web";
// - 20 Word documents (made by python3-docx) to PDF, through the warm office.
// Each round converts the files once confined and once unconfined, in turns (the order swapped
// every round, so that a machine whose load drifts favours neither); the report gives the medians
// of both, of wall time and of the CPU time of every process the run started, and the cost.
//
// Unconfined is what the converter does where the kernel has neither Landlock nor seccomp and the
// person opted out (CORVALIN_UNCONFINED=i-accept-the-risk): each run is a process of its own in
// which a filter of the benchmark's answers ENOSYS to Landlock's and seccomp's calls and EPERM to
// unshare, so the converter finds none of them; what stays is no new privileges. The CPU time is
// that of every process of the run, the office's included: the run's process is the subreaper of
// what leaves its tree, and reaps it.
//
// CORVALIN_BENCH_ROUNDS sets the rounds (5 by default). The fixtures are made once per run in a
// temporary folder (vips for the photos, python3-docx for the documents).
#include <benchmark/benchmark.h>
#include <glib.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "CorvalinApp/Engines/OfficeEngine.h"
#include "CorvalinApp/Jobs/JobEngine.h"
#include "CorvalinApp/Process/Confinement.h"
#include "EngineRun.h"

namespace {

using namespace CorvalinApp;
using namespace CorvalinBase::RequestChannel;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Writes the twenty letters into the folder it is given.
constexpr std::string_view lettersScript = R"(import sys, docx
words = "The dunes move north by three metres a year; the gulls nest on the breakwater. "
for n in range(20):
    d = docx.Document()
    d.add_heading("Harbour report %d" % (n + 1), 0)
    for i in range(30):
        d.add_paragraph(words * 4)
    t = d.add_table(rows=12, cols=4)
    for r in range(12):
        for c in range(4):
            t.cell(r, c).text = "%d.%d" % (r, c)
    d.save("%s/letter-%02d.docx" % (sys.argv[1], n + 1))
)";

struct Fixtures {
  std::string folder;
  std::vector<std::string> photos;
  std::vector<std::string> documents;

  Fixtures() {
    gchar* dir = g_dir_make_tmp("corvalin-confinement-bench-XXXXXX", nullptr);
    folder = dir;
    g_free(dir);
    // One photo-like 4256 × 2832 picture (noise over gradients), linked 24 times.
    run("cd " + folder +
        " && vips gaussnoise n.v 4256 2832 --sigma 40 --mean 128"
        " && vips xyz xyz.v 4256 2832 && vips extract_band xyz.v x.v 0"
        " && vips linear x.v g.v 0.05 0 && vips add n.v g.v s.v && vips cast s.v c.v uchar"
        " && vips bandjoin 'c.v c.v c.v' rgb.v"
        " && vips copy rgb.v photo.jpg[Q=92] --interpretation srgb && rm -f *.v");
    for (int i = 0; i < 24; ++i) photos.push_back(folder + "/photo-" + std::to_string(i) + ".jpg");
    // Twenty letters of three pages or so: a heading, paragraphs, a table.
    run("/usr/bin/python3 - '" + folder + "' <<'PY'\n" + std::string(lettersScript) + "PY");
    for (int i = 1; i <= 20; ++i) {
      documents.push_back(folder + "/letter-" + (i < 10 ? "0" : "") + std::to_string(i) + ".docx");
    }
    // The office's slots and profiles live in the benchmark's folder.
    setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);
  }
  ~Fixtures() { run("rm -rf '" + folder + "'"); }

  // The files linked into a fresh folder, so outputs land beside them and never collide.
  std::vector<std::string> staged(const std::vector<std::string>& files,
                                  const std::string& name) const {
    const std::string out = folder + "/" + name;
    run("rm -rf '" + out + "' && mkdir -p '" + out + "'");
    std::vector<std::string> copies;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string& file = files[i];
      const std::string source = name.starts_with("photos") ? folder + "/photo.jpg" : file;
      const std::string copy = out + "/" + file.substr(file.rfind('/') + 1);
      if (link(source.c_str(), copy.c_str()) != 0) run("cp '" + source + "' '" + copy + "'");
      copies.push_back(copy);
    }
    return copies;
  }
};

Fixtures& fixtures() {
  static Fixtures instance;
  return instance;
}

// Hides Landlock and seccomp from this process and all it starts, as a kernel without them would.
bool hideConfinement() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return false;
  bool made =
      seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_create_ruleset), 0) == 0 &&
      seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(seccomp), 0) == 0 &&
      seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 0) == 0 &&
      seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  if (made) setenv(unconfinedVariable, unconfinedConsent, 1);
  return made && !probeConfinement().missing().empty();
}

// Converts the files in one request through a job engine of the built corvalin-app; the status:
// 0 when every file was converted.
int convertAll(const std::vector<std::string>& paths, const std::string& suffix) {
  JobEngine::Options options;
  options.childExecutable = CORVALIN_APP_BINARY;
  options.recordsFolder = fixtures().folder + "/records";
  return Bench::convertThroughEngine(paths, suffix, options) == paths.size() ? 0 : 1;
}

struct Measured {
  double wallSeconds = 0;
  double cpuSeconds = 0;
};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// One conversion of the files in a process of its own, which reaps everything the run started,
// the office that outlives its task included. Throws when a file was not converted.
Measured measure(const std::vector<std::string>& paths, const std::string& suffix, bool confined) {
  rusage before{};
  getrusage(RUSAGE_CHILDREN, &before);
  const auto started = std::chrono::steady_clock::now();
  const pid_t host = fork();
  if (host < 0) throw std::runtime_error("fork failed");
  if (host == 0) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (!confined && !hideConfinement()) _exit(3);
    int status = convertAll(paths, suffix);
    // The office keepers live until this process ends: ended here, then everything is reaped.
    if (auto office = OfficeEngine::find(64)) office->stopAll();
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    _exit(status);
  }
  int status = 0;
  while (waitpid(host, &status, 0) < 0 && errno == EINTR) {
  }
  const auto ended = std::chrono::steady_clock::now();
  rusage after{};
  getrusage(RUSAGE_CHILDREN, &after);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(WIFEXITED(status) && WEXITSTATUS(status) == 3
                                 ? "Landlock and seccomp could not be hidden"
                                 : "not every file was converted");
  }
  return {std::chrono::duration<double>(ended - started).count(),
          seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
              seconds(before.ru_stime)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_ConfinementCost(benchmark::State& state, const std::string& kind) {
  const bool photos = kind == "photos";
  const auto& files = photos ? fixtures().photos : fixtures().documents;
  const std::string suffix = photos ? "jpg+web" : "pdf";
  const char* roundsText = std::getenv("CORVALIN_BENCH_ROUNDS");
  const int rounds = std::max(1, roundsText != nullptr ? std::atoi(roundsText) : 5);
  std::vector<double> wall[2], cpu[2];  // [0] confined, [1] unconfined
  for (auto _ : state) {
    try {
      // Once unmeasured: the office's profiles are made, the files are in the page cache.
      measure(fixtures().staged(files, kind + "-warm"), suffix, true);
      for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
          const int variant = (round + turn) % 2;
          const auto paths = fixtures().staged(
              files, kind + "-" + std::to_string(round) + "-" + std::to_string(variant));
          const Measured m = measure(paths, suffix, variant == 0);
          wall[variant].push_back(m.wallSeconds);
          cpu[variant].push_back(m.cpuSeconds);
        }
      }
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
  const double wallConfined = median(wall[0]), wallUnconfined = median(wall[1]);
  const double cpuConfined = median(cpu[0]), cpuUnconfined = median(cpu[1]);
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["confined s"] = wallConfined;
  state.counters["unconfined s"] = wallUnconfined;
  state.counters["wall cost %"] = 100 * (wallConfined / wallUnconfined - 1);
  state.counters["confined CPU s"] = cpuConfined;
  state.counters["unconfined CPU s"] = cpuUnconfined;
  state.counters["CPU cost %"] = 100 * (cpuConfined / cpuUnconfined - 1);
  std::printf(
      "%s, %d rounds: wall %.2f s confined vs %.2f s unconfined (%+.1f %%), CPU %.2f s vs %.2f s "
      "(%+.1f %%); goal: under 2 %%\n",
      kind.c_str(), rounds, wallConfined, wallUnconfined, 100 * (wallConfined / wallUnconfined - 1),
      cpuConfined, cpuUnconfined, 100 * (cpuConfined / cpuUnconfined - 1));
  std::fflush(stdout);
}

BENCHMARK_CAPTURE(BM_ConfinementCost, jpg_web_24_photos, std::string("photos"))
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ConfinementCost, docx_pdf_20_documents, std::string("documents"))
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
