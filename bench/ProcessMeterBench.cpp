// SPDX-License-Identifier: GPL-3.0-or-later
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
// psutil's wall and processor seconds per snapshot, once measured.
double psutilWall = 0;
double psutilCpu = 0;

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

void measurePsutil() {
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
      "t = time.perf_counter(); c = time.process_time()\n"
      "for _ in range(n): snap()\n"
      "print((time.perf_counter() - t) / n, (time.process_time() - c) / n)\n"
      "' " +
      std::to_string(target);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return;
  if (std::fscanf(pipe, "%lf %lf", &psutilWall, &psutilCpu) != 2) psutilWall = psutilCpu = 0;
  ::pclose(pipe);
}

void BM_PsutilSnapshot(benchmark::State& state) {
  measurePsutil();
  if (psutilWall <= 0) {
    state.SkipWithError("python3-psutil is not available");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) state.SetIterationTime(psutilWall);
  state.SetLabel("python3-psutil, same process");
}
BENCHMARK(BM_PsutilSnapshot)->UseManualTime()->Iterations(1);

double processCpuSeconds() {
  timespec used{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  startTarget();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // One more run outside the framework, in wall and processor time, for the ratio lines: on a
  // shared machine the wall time also holds other programs' turns.
  const int rounds = 20000;
  const auto wallStart = std::chrono::steady_clock::now();
  const double cpuStart = processCpuSeconds();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(ProcessCounters::read(target));
  const double cpu = (processCpuSeconds() - cpuStart) / rounds;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count() / rounds;
  std::printf(
      "read(pid:), 4-thread process: %.1f us wall, %.1f us processor per snapshot (goal < 50 us)\n",
      wall * 1e6, cpu * 1e6);
  if (psutilWall > 0) {
    std::printf(
        "psutil, same reads: %.1f us wall, %.1f us processor; psutil / ours = %.2f wall, %.2f "
        "processor\n",
        psutilWall * 1e6, psutilCpu * 1e6, psutilWall / wall, psutilCpu / cpu);
  }
  ::kill(target, SIGKILL);
  ::waitpid(target, nullptr, 0);
  return 0;
}
