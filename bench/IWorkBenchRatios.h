// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the registered benchmarks and then prints, for each (subject, peer) pair, how fast the
// subject is relative to the peer in the same run: peer time / subject time (above 1: faster).
// CPU time, not wall time: the machines these run on are shared, and a descheduled thread says
// nothing about the code. Recommended: --benchmark_repetitions=3
// --benchmark_enable_random_interleaving=true, which compares medians.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace IWorkBench {

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median stands for the benchmark (the machines these run
    // on are shared: single runs swing); otherwise the one run does.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;  // a failed benchmark has no time to compare
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        seconds_[name] = run.GetAdjustedCPUTime();
        medians_.insert(name);
      } else if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !medians_.count(name)) {
        seconds_[name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return seconds_; }

 private:
  std::map<std::string, double> seconds_;
  std::set<std::string> medians_;
};

// goal: the least acceptable ratio, printed beside it.
struct Ratio {
  std::string subject;
  std::string peer;
  double goal;
};

inline int runWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios (peer CPU time / subject CPU time; goal in brackets):\n");
  for (const Ratio& ratio : ratios) {
    const auto subject = reporter.times().find(ratio.subject);
    const auto peer = reporter.times().find(ratio.peer);
    if (subject == reporter.times().end() || peer == reporter.times().end()) continue;
    const double value = peer->second / subject->second;
    std::printf("  %-44s vs %-40s %.2fx  [>= %.2fx] %s\n", ratio.subject.c_str(),
                ratio.peer.c_str(), value, ratio.goal, value >= ratio.goal ? "met" : "MISSED");
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace IWorkBench
