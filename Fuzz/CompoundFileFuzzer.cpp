// SPDX-License-Identifier: GPL-3.0-or-later
// Opens arbitrary bytes as a compound file and reads every stream and every child list.
// Only CompoundFile::Problem may escape the reader; anything else is a crash.
#include <cstddef>
#include <cstdint>

#include "CorvalinBase/CompoundFile.h"

using CorvalinBase::ByteBuffer;
using CorvalinBase::CompoundFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteBuffer bytes(data, data + size);
  try {
    const CompoundFile file(std::move(bytes));
    const auto count = static_cast<std::int64_t>(file.entries().size());
    for (std::int64_t i = -1; i <= count; ++i) {
      try {
        const auto content = file.stream(i);
        if (content.size() !=
            static_cast<std::size_t>(file.entries()[static_cast<std::size_t>(i)].size)) {
          __builtin_trap();
        }
      } catch (const CompoundFile::Problem&) {
      }
      for (const std::int64_t child : file.children(i)) {
        if (child < 0 || child >= count) __builtin_trap();
        const auto& name = file.entries()[static_cast<std::size_t>(child)].name;
        const auto found = file.find(name, i);
        if (!found || *found > child) __builtin_trap();
        (void)file.stream(name, i);
      }
    }
  } catch (const CompoundFile::Problem&) {
  }
  return 0;
}
