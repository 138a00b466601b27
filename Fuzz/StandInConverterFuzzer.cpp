// Arbitrary text observed by the stand-in converter under the request name. It never throws or
// crashes; it answers a text at most once, with "accepted" then "done" under the request's id and
// one item per path; and whatever it answers with can be written as JSON text whenever the
// request's own texts can.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CorvalinBase/RequestChannel.h"
#include "CorvalinFinder/StandInConverter.h"

using namespace CorvalinBase::RequestChannel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CorvalinFinder::StandInConverter converter(1234);
  const auto replies = converter.answer(text);
  if (replies.empty()) return 0;
  const auto request = decode<Request>(text);
  if (!request || replies.size() != 2) std::abort();
  if (replies[0].state != Reply::State::accepted || replies[1].state != Reply::State::done) std::abort();
  if (replies[0].id != request->id || replies[1].id != request->id) std::abort();
  if (request->action != Action::ping && replies[1].items.size() != request->paths.size()) std::abort();
  if (!encode(*request).empty() && (encode(replies[0]).empty() || encode(replies[1]).empty())) {
    std::abort();
  }
  if (!converter.answer(text).empty()) std::abort();  // a repeated post is not answered again
  return 0;
}
