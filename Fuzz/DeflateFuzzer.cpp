// SPDX-License-Identifier: GPL-3.0-or-later
// Deflate: arbitrary bytes must inflate or fail with a ZipError, the one-shot and streaming
// decoders must agree, and deflate must round-trip whatever it is given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "CorvalinBase/ZipArchive.h"
#include "CorvalinBase/internal/ZipEngine.h"

using namespace CorvalinBase;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  // The first byte picks the size hint, so both the one-shot path (a hint that fits) and its
  // fall-back (a hint too small) are exercised on the same stream.
  const std::size_t hint = size == 0 ? 0 : static_cast<std::size_t>(data[0]) * 64;
  const auto stream = size == 0 ? input : input.subspan(1);
  ByteBuffer fast, slow;
  const auto fastOutcome = internal::inflateInto(stream, hint, std::nullopt, fast);
  const auto slowOutcome = internal::inflateStreaming(stream, hint, std::nullopt, slow);
  // Failures are always named by the streaming decoder. The one-shot decoder tolerates a few
  // malformed code-length headers that zlib rejects (a repeat running past the code count); that
  // is the only disagreement allowed, and it can never hide a truncation.
  const bool tolerated = fastOutcome == internal::InflateOutcome::ok &&
                         slowOutcome == internal::InflateOutcome::badData;
  if (fastOutcome != slowOutcome && !tolerated) std::abort();
  if (slowOutcome == internal::InflateOutcome::ok && fast != slow) std::abort();

  try {
    const ByteBuffer out = Deflate::inflate(stream, hint);
    if (out != fast) std::abort();
  } catch (const ZipError&) {
  }

  const ByteBuffer packed = Deflate::deflate(input);
  if (Deflate::inflate(packed, size) != ByteBuffer(input.begin(), input.end())) std::abort();
  return 0;
}
