// The DEFLATE engines behind Deflate and the ZIP reader and writer, for use inside the ZIP
// component, its fuzz targets and its benchmarks.
//
// Inflation has two paths with one set of outcomes: a one-shot decoder (libdeflate) into a
// buffer sized from the caller's hint, and a streaming decoder (zlib raw streams) that grows its
// output in bounded chunks. The one-shot path only ever returns success; whenever it cannot finish
// (the output does not fit, or the data is bad) the streaming decoder runs from the start and names
// the outcome, so the result never depends on which path ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "CorvalinBase/Bytes.h"

namespace CorvalinBase::internal {

enum class InflateOutcome {
  ok,
  badData,      // "deflate data"
  truncated,    // "truncated deflate data"
  unavailable,  // "compression unavailable"
  tooLarge,     // more output than the limit allows
};

// The most output a DEFLATE stream of inputSize bytes can produce: a length-258 match coded in
// two bits is the densest symbol the format has.
[[nodiscard]] std::size_t deflateExpansionBound(std::size_t inputSize) noexcept;

// Inflates data into out (replaced). sizeHint sizes the first buffer (capped); with limit, the
// output may not exceed limit bytes (tooLarge), and never more than limit is allocated.
[[nodiscard]] InflateOutcome inflateInto(std::span<const std::uint8_t> data, std::size_t sizeHint,
                                         std::optional<std::size_t> limit, ByteBuffer& out);

// The streaming decoder alone, with the same outcomes; the one-shot path must agree with it.
[[nodiscard]] InflateOutcome inflateStreaming(std::span<const std::uint8_t> data,
                                              std::size_t sizeHint,
                                              std::optional<std::size_t> limit, ByteBuffer& out);

// The DEFLATE stream of data when it is strictly shorter than data, else nothing (the caller
// stores the data). Throws ZipError::corrupt("compression unavailable") when no encoder can be set
// up.
[[nodiscard]] std::optional<ByteBuffer> deflateIfSmaller(std::span<const std::uint8_t> data);

}  // namespace CorvalinBase::internal
