// SPDX-License-Identifier: GPL-3.0-or-later
// Menu building on large selections: the host asks for the menu on every selection change, so
// header + targets must stay cheap however many items are selected.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "CorvalinBase/FinderMenu.h"

using namespace CorvalinBase;

namespace {

// Builds the URIs in memory only, no files are created. The extensions rotate with the index, so
// each of the five gets an equal share: 20,000 of 100,000.
std::vector<std::string> selection(std::size_t count, bool mixed) {
  static const char* const extensions[] = {"png", "jpg", "jpeg", "heic", "tif"};
  static const char* const mixedExtensions[] = {"png", "mov", "txt", "pdf", "zip"};
  std::vector<std::string> items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The 5 must match the length of both arrays: item 7 takes index 2, "jpeg" or, when mixed,
    // "txt".
    const char* extension = (mixed ? mixedExtensions : extensions)[i % 5];
    items.push_back("file:///home/user/Pictures/Holiday%202026/IMG_" + std::to_string(i) + "." +
                    extension);
  }
  return items;
}

void headerAndTargets(benchmark::State& state, bool mixed, bool sameExtension) {
  auto items = selection(static_cast<std::size_t>(state.range(0)), mixed);
  if (sameExtension) {
    // Swaps whatever follows the last dot, so IMG_1.jpg becomes IMG_1.png; done before the loop,
    // it stays out of the measured time.
    for (auto& item : items) item = item.substr(0, item.rfind('.')) + ".png";
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(FinderMenu::header(items));
    benchmark::DoNotOptimize(FinderMenu::targets(items));
  }
  // An item counts once per iteration although two calls handle it: 10 iterations over 100,000
  // items report 1,000,000.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_MenuSameExtension(benchmark::State& state) { headerAndTargets(state, false, true); }
void BM_MenuOneKindManyExtensions(benchmark::State& state) { headerAndTargets(state, false, false); }
void BM_MenuMixedKinds(benchmark::State& state) { headerAndTargets(state, true, false); }

}  // namespace

// The argument reaches headerAndTargets as state.range(0), the selection size.
BENCHMARK(BM_MenuSameExtension)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MenuOneKindManyExtensions)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MenuMixedKinds)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
