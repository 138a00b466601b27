// SPDX-License-Identifier: GPL-3.0-or-later
// The /proc and DRM fdinfo text parsers over arbitrary bytes. They report nothing by exception, so
// any exception escaping here is a fault. Inputs split at NUL bytes stand for several fdinfo files
// of one process, so client de-duplication is exercised too.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "CorvalinBase/ProcessMeter.h"

using namespace CorvalinBase;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ProcessText::parseStat(text);
  (void)ProcessText::statusState(text);
  for (const char* key :
       {"Threads", "RssAnon", "VmSwap", "voluntary_ctxt_switches", "read_bytes", "write_bytes"}) {
    (void)ProcessText::field(text, key);
  }
  std::vector<ProcessText::DrmClient> clients;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto client = ProcessText::parseDrmFdinfo(text.substr(start, end - start))) {
      clients.push_back(*client);
    }
    start = end + 1;
  }
  (void)ProcessText::sumDrmClients(clients);
  return 0;
}
