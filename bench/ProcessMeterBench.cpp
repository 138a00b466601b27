// ProcessCounters::read against psutil's reads of the same /proc facts (cpu_times, io_counters,
// memory_info, num_threads, num_ctx_switches and the per-thread times, in one oneshot block),
// on the same live process. psutil runs in its own interpreter; its per-snapshot time is reported
// as a manual-time benchmark so both appear in one table, and the ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "CorvalinBase/ProcessMeter.h"

using namespace CorvalinBase;

namespace {

// A sleeping process with four threads, the kind of process a meter follows.
pid_t target = -1;
double ourSeconds = 0;
double psutilSeconds = 0;

void startTarget() {
  target = ::fork();
  if (target == 0) {
    for (int i = 0; i < 3; ++i)
      std::thread([] {
        for (;;) ::pause();
      }).detach();
    for (;;) ::pause();
  }
  ::usleep(100'000);
}

void BM_ProcessCountersRead(benchmark::State& state) {
  for (auto _ : state) {
    auto counters = ProcessCounters::read(target);
    if (!counters) state.SkipWithError("target vanished");
    benchmark::DoNotOptimize(counters);
  }
  state.SetLabel("4-thread process");
}
BENCHMARK(BM_ProcessCountersRead);

void BM_ProcessCountersReadSelf(benchmark::State& state) {
  const pid_t self = ::getpid();
  for (auto _ : state) benchmark::DoNotOptimize(ProcessCounters::read(self));
}
BENCHMARK(BM_ProcessCountersReadSelf);

double psutilSnapshotSeconds() {
  const std::string command =
      "/usr/bin/python3 -c '\n"
      "import psutil, sys, time\n"
      "p = psutil.Process(int(sys.argv[1]))\n"
      "def snap():\n"
      "    with p.oneshot():\n"
      "        p.cpu_times(); p.io_counters(); p.memory_info(); p.num_threads()\n"
      "        p.num_ctx_switches(); p.threads()\n"
      "for _ in range(200): snap()\n"
      "n = 3000\n"
      "t = time.perf_counter()\n"
      "for _ in range(n): snap()\n"
      "print((time.perf_counter() - t) / n)\n"
      "' " +
      std::to_string(target);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  double seconds = 0;
  if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = 0;
  ::pclose(pipe);
  return seconds;
}

void BM_PsutilSnapshot(benchmark::State& state) {
  const double seconds = psutilSnapshotSeconds();
  if (seconds <= 0) {
    state.SkipWithError("python3-psutil is not available");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) state.SetIterationTime(seconds);
  psutilSeconds = seconds;
  state.SetLabel("python3-psutil, same process");
}
BENCHMARK(BM_PsutilSnapshot)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  startTarget();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // One more measured run outside the framework for the ratio line.
  const int rounds = 20000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(ProcessCounters::read(target));
  ourSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
  std::printf("read(pid:) %.2f us per snapshot (goal < 50 us)", ourSeconds * 1e6);
  if (psutilSeconds > 0) {
    std::printf("; psutil %.2f us; psutil / ours = %.2f", psutilSeconds * 1e6,
                psutilSeconds / ourSeconds);
  }
  std::printf("\n");
  ::kill(target, SIGKILL);
  ::waitpid(target, nullptr, 0);
  return 0;
}
