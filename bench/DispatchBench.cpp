// SPDX-License-Identifier: GPL-3.0-or-later
// Latency from send() to the converter's acceptance, with the stand-in converter (corvalin-app)
// already running on a private dbus-daemon: the whole dispatcher (listener registration, post,
// the reply's arrival) beside a bare request channel round trip (subscribe, post, reply) as the
// floor. 100 requests each; the medians are printed with their ratio.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "CorvalinBase/Bytes.h"
#include "CorvalinBase/RequestChannel.h"
#include "CorvalinBase/RequestChannelBus.h"
#include "CorvalinFinder/FinderSync.h"
#include "FinderTests/PrivateBus.h"

namespace {

using namespace CorvalinBase;
using namespace CorvalinFinder;

// Each benchmark stores its entry once its loop has ended, and main() prints the ratio only when
// both entries exist, so a run filtered to one benchmark prints none.
std::map<std::string, double> medians;  // milliseconds, by benchmark

// Takes a copy, so the caller's samples keep their order. For an even count it picks the upper of
// the two middle values: of 100 samples, index 50, the 51st smallest. Needs at least one value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Each call gets a fresh id, which is what ties a reply to its own request in both benchmarks.
RequestChannel::Request newRequest() {
  return RequestChannel::Request(newUUIDText(), RequestChannel::Action::convert,
                                 {"/home/someone/Pictures/beach.png"}, "jpg", false);
}

// Sleeps in the default main context until a source is ready, then looks at done again. There is
// no timeout: whatever turns done true must be run by that context, or this never returns.
void iterateUntil(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

void BM_SendToAcceptance(benchmark::State& state) {
  CorvalinFinderSync sync;
  std::string waiting;
  bool answered = false;
  // The id is compared so that a late event of an earlier request can't end the wait for the
  // current one.
  sync.setDispatchObserver([&](const DispatchEvent& event) {
    if (event.kind == DispatchEvent::Kind::answered && event.requestId == waiting) answered = true;
  });
  std::vector<double> latencies;
  for (auto _ : state) {
    auto request = newRequest();
    // Copied before send(), which takes the request by move.
    waiting = request.id;
    answered = false;
    const gint64 start = g_get_monotonic_time();
    sync.send(std::move(request));
    iterateUntil([&] { return answered; });
    // Microseconds to seconds, the unit SetIterationTime expects; the list holds milliseconds.
    // 2500 µs gives 0.0025 s and 2.5 ms.
    const double seconds = static_cast<double>(g_get_monotonic_time() - start) / 1e6;
    state.SetIterationTime(seconds);
    latencies.push_back(seconds * 1e3);
  }
  medians["dispatch"] = median(latencies);
  state.counters["median_ms"] = medians["dispatch"];
  iterateUntil([&] { return sync.dispatchesInFlight() == 0; });  // let the first checks stop them
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    auto request = newRequest();
    bool answered = false;
    const gint64 start = g_get_monotonic_time();
    // Subscribed before the post, so that the reply can't come before its listener; the
    // subscription is part of the measured time.
    const auto token = RequestChannel::addObserver(RequestChannel::replyName(request.id),
                                                   [&](std::string_view) { answered = true; });
    RequestChannel::post(request);
    iterateUntil([&] { return answered; });
    const double seconds = static_cast<double>(g_get_monotonic_time() - start) / 1e6;
    RequestChannel::removeObserver(*token);  // the dispatcher removes its listener later, too
    state.SetIterationTime(seconds);
    latencies.push_back(seconds * 1e3);
  }
  medians["channel"] = median(latencies);
  state.counters["median_ms"] = medians["channel"];
}

// Manual time makes the library report what SetIterationTime was given, so the work between
// iterations stays out of the figure.
BENCHMARK(BM_SendToAcceptance)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelRoundTrip)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  FinderTests::PrivateBus bus;
  bus.addService(std::string(Corvalin::bundleIdentifier), {CORVALIN_APP_BINARY, "--gapplication-service"});
  // Started ahead of the benchmarks, so that the converter's start-up isn't counted in the first
  // latency.
  bus.startService(std::string(Corvalin::bundleIdentifier));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (medians.count("dispatch") && medians.count("channel")) {
    std::printf("send → acceptance, median of 100: %.3f ms (goal: within 1000 ms, the first check)\n",
                medians["dispatch"]);
    std::printf("bare channel round trip, median of 100: %.3f ms\n", medians["channel"]);
    std::printf("ratio dispatch / bare channel: %.2f\n", medians["dispatch"] / medians["channel"]);
  }
  return 0;
}
