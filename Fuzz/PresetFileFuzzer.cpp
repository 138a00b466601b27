// SPDX-License-Identifier: GPL-3.0-or-later
// The preset file reader on arbitrary bytes: it either refuses them with PresetError::invalid, or
// yields a preset that passes its own check and writes and reads back unchanged. Any other
// exception escapes and is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "CorvalinApp/Jobs/Presets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace CorvalinApp;
  Preset preset;
  try {
    preset = PresetFile::read(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const PresetError& error) {
    if (error.kind() != PresetError::Kind::invalid) __builtin_trap();
    return 0;
  }
  preset.check();
  if (!(PresetFile::read(PresetFile::write(preset)) == preset)) __builtin_trap();
  return 0;
}
