// SPDX-License-Identifier: GPL-3.0-or-later
// Snappy::decompress on arbitrary bytes: only Snappy::Damaged may escape, and a successful result
// must have exactly the declared length. check must judge every block as decompress does, and
// decompressInto must produce the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "CorvalinBase/Snappy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace Snappy = CorvalinBase::Snappy;
  const std::span<const std::uint8_t> block(data, size);
  bool decoded = false;
  try {
    const auto output = Snappy::decompress(block);
    decoded = true;
    if (output.size() != Snappy::decompressedLength(block)) std::abort();
    CorvalinBase::ByteBuffer into(output.size());
    Snappy::decompressInto(block, into);
    if (into != output) std::abort();
  } catch (const Snappy::Damaged&) {
    if (decoded) std::abort();  // decompressInto refused what decompress accepted
  }
  bool checked = true;
  try {
    Snappy::check(block);
  } catch (const Snappy::Damaged&) {
    checked = false;
  }
  if (checked != decoded) std::abort();
  return 0;
}
