// Snappy::decompress on arbitrary bytes: only Snappy::Damaged may escape, and a successful result
// must have exactly the declared length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "CorvalinBase/Snappy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> block(data, size);
  try {
    const auto output = CorvalinBase::Snappy::decompress(block);
    if (output.size() != CorvalinBase::Snappy::decompressedLength(block)) std::abort();
  } catch (const CorvalinBase::Snappy::Damaged&) {
  }
  return 0;
}
