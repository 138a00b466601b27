// SPDX-License-Identifier: GPL-3.0-or-later
// Identity's JSON reader on arbitrary text: it either rejects the text with the JSON reader's own
// error or yields an identity that writes and reads back unchanged. Any other exception escapes.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "CorvalinBase/FileOps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using CorvalinBase::FileOps::Identity;
  Identity identity;
  try {
    identity = Identity::fromJSONText(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  if (!(Identity::fromJSONText(identity.jsonText()) == identity)) __builtin_trap();
  return 0;
}
