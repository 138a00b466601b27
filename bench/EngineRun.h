// SPDX-License-Identifier: GPL-3.0-or-later
// One request through a job engine of the built-in converters, as the benchmarks run it: the
// files converted to one target, waited for to the end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "CorvalinApp/Jobs/JobEngine.h"

namespace Bench {

// Converts paths to suffix in one request; the number of files converted.
inline std::size_t convertThroughEngine(const std::vector<std::string>& paths,
                                        const std::string& suffix,
                                        CorvalinApp::JobEngine::Options options) {
  using namespace CorvalinBase::RequestChannel;
  CorvalinApp::Registry registry;
  CorvalinApp::registerBuiltInConverters(registry);
  std::mutex mutex;
  std::condition_variable doneSignal;
  bool done = false;
  std::size_t converted = 0;
  CorvalinApp::JobEngine engine(registry, std::move(options), [&](const Reply& reply) {
    if (reply.state != Reply::State::done) return;
    std::lock_guard lock(mutex);
    for (const auto& item : reply.items) converted += item.status == Status::converted ? 1 : 0;
    done = true;
    doneSignal.notify_all();
  });
  engine.submit(Request("BENCH", Action::convert, paths, suffix, true));
  std::unique_lock lock(mutex);
  doneSignal.wait(lock, [&] { return done; });
  return converted;
}

}  // namespace Bench
