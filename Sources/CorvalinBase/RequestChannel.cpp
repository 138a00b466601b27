// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CorvalinBase/RequestChannel.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <utility>

#include "CorvalinBase/Corvalin.h"

namespace CorvalinBase::RequestChannel {
namespace {

using Json = nlohmann::ordered_json;

// N is written out at each table and has to equal the number of rows. With a larger N the spare
// rows would hold the enumeration's first case paired with an empty text, and caseOf would then
// accept an empty string as that case.
template <class E, std::size_t N>
using ValueTable = std::array<std::pair<E, std::string_view>, N>;

// One table per enumeration serves both directions.
constexpr ValueTable<Action, 5> actionValues{{
    {Action::convert, "convert"},
    {Action::undo, "undo"},
    {Action::palette, "palette"},
    {Action::combine, "combine"},
    {Action::ping, "ping"},
}};
// These texts are what travels. An enumerator can be renamed freely, but a changed text makes
// decode refuse messages that carry the old one.
constexpr ValueTable<Status, 7> statusValues{{
    {Status::converted, "converted"},
    {Status::explained, "explained"},
    {Status::undone, "undone"},
    {Status::waiting, "waiting"},
    {Status::notConverted, "not-converted"},
    {Status::failed, "failed"},
    {Status::nothingToDo, "nothing-to-do"},
}};
constexpr ValueTable<Reply::State, 2> stateValues{{
    {Reply::State::accepted, "accepted"},
    {Reply::State::done, "done"},
}};

// A value without a row gives an empty view, which would be written as "" and refused by caseOf on
// the way back, so a new enumerator needs its row here too. The views refer to string literals and
// stay valid for the whole run.
template <class E, std::size_t N>
std::string_view valueOf(const ValueTable<E, N>& table, E value) noexcept {
  for (const auto& [key, text] : table) {
    if (key == value) return text;
  }
  return {};
}

// The comparison is exact: "Done" or "done " does not match "done".
template <class E, std::size_t N>
std::optional<E> caseOf(const ValueTable<E, N>& table, std::string_view text) noexcept {
  for (const auto& [key, value] : table) {
    if (value == text) return key;
  }
  return std::nullopt;
}

// ordered_json writes keys in the order they are first assigned, so the order of the statements in
// the toJSON functions is the order in the text.
Json toJSON(const Item& item) {
  Json json;
  json["path"] = item.path;
  json["status"] = std::string(jsonValue(item.status));
  json["message"] = item.message;
  json["outputs"] = item.outputs;
  return json;
}

Json toJSON(const Request& request) {
  Json json;
  json["version"] = request.version;
  json["id"] = request.id;
  json["action"] = std::string(jsonValue(request.action));
  json["paths"] = request.paths;
  if (request.suffix) json["suffix"] = *request.suffix;
  json["quiet"] = request.quiet;
  return json;
}

Json toJSON(const Reply& reply) {
  Json json;
  json["id"] = reply.id;
  json["state"] = std::string(jsonValue(reply.state));
  json["pid"] = reply.pid;
  // Starting from an explicit array makes a reply without items carry "items":[]. A default Json
  // would be written as null, which decode<Reply> refuses.
  Json items = Json::array();
  for (const auto& item : reply.items) items.push_back(toJSON(item));
  json["items"] = std::move(items);
  if (reply.message) json["message"] = *reply.message;
  return json;
}

// Compact text with every '/' escaped as "\/", the form peers of the channel expect. A '/' can
// only occur inside a string of the output, so escaping every one is exact. Text that is not
// valid UTF-8 makes dump() throw: the message cannot travel, so the result is empty.
template <class Message>
std::string encodeMessage(const Message& message) {
  try {
    const std::string compact = toJSON(message).dump();
    std::string out;
    // An eighth is spare room for the added backslashes: 800 bytes reserve 900, enough for 100
    // slashes before the string has to grow.
    out.reserve(compact.size() + compact.size() / 8);
    for (char c : compact) {
      // "/a/b" leaves as "\/a\/b". JSON reads "\/" as a plain '/', so decode needs no step to undo
      // this.
      if (c == '/') out += '\\';
      out += c;
    }
    return out;
  } catch (...) {
    // Even the smallest message has its braces, so an empty result can only mean failure.
    return {};
  }
}

// Each reader returns false on any deviation from the message's form.
bool readText(const Json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A missing key and an explicit null both count as absent, while a value of another type, such as
// a number, fails the whole message.
bool readOptionalText(const Json& object, const char* key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readTexts(const Json& object, const char* key, std::vector<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return false;
  out.clear();
  out.reserve(it->size());
  for (const auto& element : *it) {
    // On failure, out keeps the elements read so far; the decoders then discard the whole message.
    if (!element.is_string()) return false;
    out.push_back(element.get<std::string>());
  }
  return true;
}

bool readInteger(const Json& object, const char* key, std::int64_t min, std::int64_t max,
                 std::int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end()) return false;
  // The parser stores non-negative integers as unsigned, so they are compared before the cast:
  // 9223372036854775808 would otherwise turn negative. This branch does not check min and casts
  // max to unsigned, so it relies on min being at most zero and max not being negative, as both
  // callers ensure.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(max)) return false;
    out = static_cast<std::int64_t>(value);
    return true;
  }
  // Negative integers get this far. A number written as 1.0 is a floating-point value and is
  // refused.
  if (!it->is_number_integer()) return false;
  const auto value = it->get<std::int64_t>();
  if (value < min || value > max) return false;
  out = value;
  return true;
}

template <class E, std::size_t N>
bool readCase(const Json& object, const char* key, const ValueTable<E, N>& table, E& out) {
  std::string text;
  if (!readText(object, key, text)) return false;
  const auto value = caseOf(table, text);
  if (!value) return false;
  out = *value;
  return true;
}

// The object test matters for the elements of a reply's "items", which parse has not checked:
// "items":[5] fails here.
bool readItem(const Json& json, Item& item) {
  return json.is_object() && readText(json, "path", item.path) &&
         readCase(json, "status", statusValues, item.status) &&
         readText(json, "message", item.message) && readTexts(json, "outputs", item.outputs);
}

std::optional<Json> parse(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  Json json = Json::parse(text->begin(), text->end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text yields a discarded value. Valid JSON that is not an
  // object, such as [], is refused as well.
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

}  // namespace

std::string_view jsonValue(Action action) noexcept { return valueOf(actionValues, action); }
std::string_view jsonValue(Status status) noexcept { return valueOf(statusValues, status); }
std::string_view jsonValue(Reply::State state) noexcept { return valueOf(stateValues, state); }
std::optional<Action> actionFromJSON(std::string_view text) noexcept {
  return caseOf(actionValues, text);
}
std::optional<Status> statusFromJSON(std::string_view text) noexcept {
  return caseOf(statusValues, text);
}
std::optional<Reply::State> stateFromJSON(std::string_view text) noexcept {
  return caseOf(stateValues, text);
}

std::string encode(const Request& request) { return encodeMessage(request); }
std::string encode(const Reply& reply) { return encodeMessage(reply); }
std::string encode(const Item& item) { return encodeMessage(item); }

template <>
std::optional<Request> decode<Request>(std::optional<std::string_view> from) {
  try {
    const auto json = parse(from);
    if (!json) return std::nullopt;
    Request request;
    // The full 64-bit range is allowed, and the number is not compared with
    // RequestChannel::version; that is left to the caller.
    if (!readInteger(*json, "version", std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max(), request.version) ||
        !readText(*json, "id", request.id) ||
        !readCase(*json, "action", actionValues, request.action) ||
        !readTexts(*json, "paths", request.paths) ||
        !readOptionalText(*json, "suffix", request.suffix)) {
      return std::nullopt;
    }
    const auto quiet = json->find("quiet");
    // Unlike "suffix", this key is required even when false, and 0 does not stand in for false.
    if (quiet == json->end() || !quiet->is_boolean()) return std::nullopt;
    request.quiet = quiet->get<bool>();
    return request;
  } catch (...) {
    return std::nullopt;
  }
}

template <>
std::optional<Item> decode<Item>(std::optional<std::string_view> from) {
  try {
    const auto json = parse(from);
    Item item;
    if (!json || !readItem(*json, item)) return std::nullopt;
    return item;
  } catch (...) {
    return std::nullopt;
  }
}

template <>
std::optional<Reply> decode<Reply>(std::optional<std::string_view> from) {
  try {
    const auto json = parse(from);
    if (!json) return std::nullopt;
    Reply reply;
    // Read at 64 bits so that the range is checked before narrowing: 2147483648 is refused instead
    // of wrapping to a negative pid.
    std::int64_t pid = 0;
    if (!readText(*json, "id", reply.id) || !readCase(*json, "state", stateValues, reply.state) ||
        !readInteger(*json, "pid", std::numeric_limits<std::int32_t>::min(),
                     std::numeric_limits<std::int32_t>::max(), pid) ||
        !readOptionalText(*json, "message", reply.message)) {
      return std::nullopt;
    }
    reply.pid = static_cast<std::int32_t>(pid);
    const auto items = json->find("items");
    if (items == json->end() || !items->is_array()) return std::nullopt;
    reply.items.reserve(items->size());
    for (const auto& element : *items) {
      Item item;
      // One bad item refuses the entire reply, so a caller never sees a shortened list.
      if (!readItem(element, item)) return std::nullopt;
      reply.items.push_back(std::move(item));
    }
    return reply;
  } catch (...) {
    return std::nullopt;
  }
}

const std::string& requestName() {
  static const std::string name = std::string(Corvalin::logSubsystem) + ".request";
  return name;
}

// The id is appended unchanged, so an observer gets the replies only if it builds the name from
// the very id its request carried: "42" gives a name ending in ".reply.42".
std::string replyName(std::string_view id) {
  std::string name(Corvalin::logSubsystem);
  name += ".reply.";
  name += id;
  return name;
}

}  // namespace CorvalinBase::RequestChannel
