// SPDX-License-Identifier: GPL-3.0-or-later
// ZipReader: opening arbitrary bytes and extracting every entry either succeeds or fails with a
// ZipError; anything else escapes and is a finding. Streaming an entry must hand on exactly the
// bytes contents() returns, and fail exactly when it fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "CorvalinBase/ZipArchive.h"

using namespace CorvalinBase;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const ZipReader reader(ByteBuffer(data, data + size));
    for (const auto& entry : reader.entries()) {
      std::optional<ZipError> whole, streamed;
      ByteBuffer contents, pieces;
      try {
        contents = reader.contents(entry);
        (void)reader.entry(entry.path);
      } catch (const ZipError& e) {
        whole = e;
      }
      try {
        reader.extract(entry, [&pieces](std::span<const std::uint8_t> piece) {
          pieces.insert(pieces.end(), piece.begin(), piece.end());
        });
      } catch (const ZipError& e) {
        streamed = e;
      }
      if (whole != streamed) std::abort();
      if (!whole && contents != pieces) std::abort();
    }
  } catch (const ZipError&) {
  }
  return 0;
}
