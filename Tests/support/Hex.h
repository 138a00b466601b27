// SPDX-License-Identifier: GPL-3.0-or-later
// Bytes as lower-case hexadecimal digits, as python3's bytes.hex() writes them.
#pragma once

#include <string>
#include <string_view>

namespace CorvalinTest {

inline std::string hexOf(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    text += digits[static_cast<unsigned char>(c) >> 4];
    text += digits[static_cast<unsigned char>(c) & 0xF];
  }
  return text;
}

}  // namespace CorvalinTest
