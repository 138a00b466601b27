// SPDX-License-Identifier: GPL-3.0-or-later
// ffprobe's JSON and complaints and ffmpeg's progress lines come from programs that read hostile
// files: no reader may fail on them other than with MediaError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "CorvalinApp/Engines/MediaEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)CorvalinApp::parseProbe(text);
  } catch (const CorvalinApp::MediaError&) {
  }
  (void)CorvalinApp::refusedDemuxer(text);
  CorvalinApp::ProgressReader reader(10);
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto newline = text.find('\n', start);
    const auto line = text.substr(start, newline == std::string_view::npos ? text.size() - start
                                                                            : newline - start);
    (void)reader.feed(line);
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }
  return 0;
}
