// SPDX-License-Identifier: GPL-3.0-or-later
// DocumentCheck: arbitrary bytes judged as every format never crash, never read out of bounds,
// never hang and never allocate by a size the bytes state; the answer is the same when asked
// twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "CorvalinApp/Converters/DocumentCheck.h"
#include "CorvalinBase/FileSource.h"

using namespace CorvalinApp::DocumentCheck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto source = CorvalinBase::FileSource::memory(
      CorvalinBase::ByteView::owning(CorvalinBase::ByteBuffer(data, data + size)));
  for (int f = 0; f <= static_cast<int>(Format::text); ++f) {
    const auto format = static_cast<Format>(f);
    const bool first = matches(format, source);
    if (matches(format, source) != first) std::abort();
  }
  return 0;
}
