// The stand-in converter's answers: what corvalin-app posts for each text it observes under the
// request name, until a real converter takes its place.
//
// A readable request with an id not seen before is answered twice: a Reply in state "accepted"
// with no items, then one in state "done" with one Item per path, each "not-converted" with a
// message naming the format asked for (this stand-in converts nothing). Texts that are not a
// Request, requests whose id is empty or longer than maxIdBytes, and repeated posts of an id
// already answered get no answer. The set of answered ids is bounded: the oldest are forgotten
// first, which only matters for a sender that re-posts a request after rememberedIds newer ones.
//
// Thread safety: an instance is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "CorvalinBase/RequestChannel.h"

namespace CorvalinFinder {

class StandInConverter {
 public:
  static constexpr std::size_t rememberedIds = 4096;
  static constexpr std::size_t maxIdBytes = 256;

  explicit StandInConverter(std::int32_t pid) : pid_(pid) {}

  // The replies to post, in order, for one observed text (possibly none).
  [[nodiscard]] std::vector<CorvalinBase::RequestChannel::Reply> answer(std::string_view text);

  // The message of each item of a "done" reply to this request.
  [[nodiscard]] static std::string itemMessage(const CorvalinBase::RequestChannel::Request& request);

 private:
  std::int32_t pid_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> answered_;
};

}  // namespace CorvalinFinder
