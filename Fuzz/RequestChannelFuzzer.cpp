// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary text read as each of the three messages. Decoding never throws; whatever decodes
// must encode and decode back to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CorvalinBase/RequestChannel.h"

using namespace CorvalinBase::RequestChannel;

namespace {

template <class T>
void check(std::string_view text) {
  const auto value = decode<T>(text);
  if (!value) return;
  const std::string encoded = encode(*value);
  if (encoded.empty()) return;  // a text that is not UTF-8 cannot be written back
  if (decode<T>(encoded) != value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<Request>(text);
  check<Reply>(text);
  check<Item>(text);
  return 0;
}
