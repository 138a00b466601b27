// SPDX-License-Identifier: LGPL-2.1-or-later
// The request channel's messages and their JSON form.
//
// A client (the file-manager extension) sends a Request naming an action, the paths to act on and,
// for conversions, the output format; the converter application answers with Replies that carry
// the request's id, a state and one Item per path. Messages travel as compact JSON text whose keys
// are the field names, in field order, with every '/' written as "\/" and absent optionals left
// out. The transport that carries the text lives in RequestChannelBus.h.
//
// Thread safety: everything here is a pure function of its arguments or an immutable value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CorvalinBase::RequestChannel {

// The protocol version that every Request carries.
inline constexpr std::int64_t version = 1;

enum class Action { convert, undo, palette, combine, ping };
enum class Status { converted, explained, undone, waiting, notConverted, failed, nothingToDo };

// The JSON value of each case ("not-converted" for Status::notConverted, ...).
[[nodiscard]] std::string_view jsonValue(Action action) noexcept;
[[nodiscard]] std::string_view jsonValue(Status status) noexcept;
// The case whose JSON value is exactly text, or nothing.
[[nodiscard]] std::optional<Action> actionFromJSON(std::string_view text) noexcept;
[[nodiscard]] std::optional<Status> statusFromJSON(std::string_view text) noexcept;

struct Request {
  std::int64_t version = RequestChannel::version;
  std::string id;
  Action action = Action::convert;
  std::vector<std::string> paths;
  std::optional<std::string> suffix;
  bool quiet = false;

  Request() = default;
  // Sets version to RequestChannel::version.
  Request(std::string id, Action action, std::vector<std::string> paths,
          std::optional<std::string> suffix, bool quiet)
      : id(std::move(id)),
        action(action),
        paths(std::move(paths)),
        suffix(std::move(suffix)),
        quiet(quiet) {}

  friend bool operator==(const Request&, const Request&) = default;
};

struct Item {
  std::string path;
  Status status = Status::converted;
  std::string message;
  std::vector<std::string> outputs;

  Item() = default;
  Item(std::string path, Status status, std::string message, std::vector<std::string> outputs)
      : path(std::move(path)),
        status(status),
        message(std::move(message)),
        outputs(std::move(outputs)) {}

  friend bool operator==(const Item&, const Item&) = default;
};

struct Reply {
  enum class State { accepted, done };

  std::string id;
  State state = State::accepted;
  std::int32_t pid = 0;
  std::vector<Item> items;
  std::optional<std::string> message;

  Reply() = default;
  Reply(std::string id, State state, std::int32_t pid, std::vector<Item> items,
        std::optional<std::string> message = std::nullopt)
      : id(std::move(id)),
        state(state),
        pid(pid),
        items(std::move(items)),
        message(std::move(message)) {}

  friend bool operator==(const Reply&, const Reply&) = default;
};

[[nodiscard]] std::string_view jsonValue(Reply::State state) noexcept;
[[nodiscard]] std::optional<Reply::State> stateFromJSON(std::string_view text) noexcept;

// The compact JSON text of a message. Returns the empty text when the message cannot be written
// as JSON text, which happens when one of its texts is not valid UTF-8 (a Linux path may hold any
// bytes): such a text would travel misnamed, so nothing is produced.
[[nodiscard]] std::string encode(const Request& request);
[[nodiscard]] std::string encode(const Reply& reply);
[[nodiscard]] std::string encode(const Item& item);

// Reads a message of type T (Request, Reply or Item) from JSON text. Returns nothing when the text
// is absent, is not JSON, lacks a required key, has a value of the wrong JSON type, a "pid" outside
// the signed 32-bit range, or an enumeration value outside the tables. Unknown keys are ignored and
// any integer "version" is accepted.
template <class T>
[[nodiscard]] std::optional<T> decode(std::optional<std::string_view> from);

template <>
std::optional<Request> decode<Request>(std::optional<std::string_view> from);
template <>
std::optional<Reply> decode<Reply>(std::optional<std::string_view> from);
template <>
std::optional<Item> decode<Item>(std::optional<std::string_view> from);

// The name under which requests are posted: the application identifier followed by ".request".
[[nodiscard]] const std::string& requestName();
// The name under which replies to the request with this id are posted: the application
// identifier, ".reply." and the id.
[[nodiscard]] std::string replyName(std::string_view id);

}  // namespace CorvalinBase::RequestChannel
