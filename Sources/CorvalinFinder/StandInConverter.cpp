/*
 * Turns one request text into an accepted and a done reply, and remembers which ids it has
 * answered. answer() filters the decoded request, records its id, then gets from itemMessage() the
 * one message that all its items share. order_ keeps the ids by age and answered_ keeps them for
 * lookup, so both must change together.
 */
#include "CorvalinFinder/StandInConverter.h"

namespace CorvalinFinder {

using namespace CorvalinBase::RequestChannel;

std::string StandInConverter::itemMessage(const Request& request) {
  const std::string format = request.suffix.value_or("");
  switch (request.action) {
    case Action::convert:
      return "not converted to “" + format + "”: this stand-in converter converts nothing yet";
    case Action::combine:
      return "not combined into one “" + format +
             "”: this stand-in converter converts nothing yet";
    case Action::palette:
      // An absent suffix compares unequal to "?" and gets the second message.
      return request.suffix == "?"
                 ? "not explained: this stand-in converter cannot explain a conversion yet"
                 : "no format chosen: this stand-in converter has no format palette yet";
    case Action::undo: return "nothing to undo: this stand-in converter changed nothing";
    case Action::ping: return "ready";
  }
  return "not converted";
}

std::vector<Reply> StandInConverter::answer(std::string_view text) {
  auto request = decode<Request>(text);
  // The length is in bytes: an id of 256 still passes, one of 257 gets no reply.
  if (!request || request->id.empty() || request->id.size() > maxIdBytes) return {};
  if (answered_.contains(request->id)) return {};
  // Comes after the duplicate test, so a repeated id evicts nothing. With 4096 ids held, a new one
  // drops the oldest first, and the erase must precede the pop because it reads the front.
  if (order_.size() == rememberedIds) {
    answered_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(request->id);
  answered_.insert(request->id);

  std::vector<Item> items;
  // A ping carries no items in its done reply, even if the request lists paths.
  if (request->action != Action::ping) {
    const Status status = request->action == Action::undo ? Status::nothingToDo
                                                          : Status::notConverted;
    const std::string message = itemMessage(*request);
    items.reserve(request->paths.size());
    for (const auto& path : request->paths) items.emplace_back(path, status, message, std::vector<std::string>{});
  }
  std::vector<Reply> replies;
  replies.emplace_back(request->id, Reply::State::accepted, pid_, std::vector<Item>{});
  replies.emplace_back(request->id, Reply::State::done, pid_, std::move(items),
                       request->action == Action::ping ? std::optional<std::string>("ready")
                                                       : std::optional<std::string>("nothing was converted"));
  return replies;
}

}  // namespace CorvalinFinder
