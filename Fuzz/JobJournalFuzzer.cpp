// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary bytes as a job journal entry left in the state folder, as the converter's next start
// reads it. It never throws or crashes; an entry it takes holds no more sources than it may and
// no more than it counts, and reads back the same after encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CorvalinApp/Service/Journal.h"

using CorvalinApp::Journal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entry = Journal::parse(text);
  if (!entry) return 0;
  if (entry->id.empty() || entry->sources.size() > Journal::maxSources ||
      entry->sources.size() > entry->sourceCount) {
    std::abort();
  }
  const auto again = Journal::parse(Journal::encode(*entry));
  if (!again || !(*again == *entry)) std::abort();
  return 0;
}
