// ZipReader: opening arbitrary bytes and extracting every entry either succeeds or fails with a
// ZipError; anything else escapes and is a finding.
#include <cstddef>
#include <cstdint>

#include "CorvalinBase/ZipArchive.h"

using namespace CorvalinBase;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const ZipReader reader(ByteBuffer(data, data + size));
    for (const auto& entry : reader.entries()) {
      try {
        (void)reader.contents(entry);
        (void)reader.entry(entry.path);
      } catch (const ZipError&) {
      }
    }
  } catch (const ZipError&) {
  }
  return 0;
}
