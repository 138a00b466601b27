// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinApp/Service/Listener.h"

#include <gio/gio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "CorvalinBase/Bytes.h"
#include "CorvalinBase/Corvalin.h"
#include "CorvalinBase/RequestChannelBus.h"

namespace CorvalinApp {

using namespace CorvalinBase::RequestChannel;

namespace {

const CorvalinBase::Corvalin::Logger& listenerLog() {
  static const auto log = CorvalinBase::Corvalin::logger("listener");
  return log;
}

// Scans a text without building a value: depth, value count, the top-level "id" and "paths".
class Scan final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Scan(const IntakeLimits& limits) : limits_(limits) {}

  std::size_t values = 0;
  bool tooDeep = false;
  bool pathsTooMany = false;
  bool pathTooLong = false;
  std::optional<std::string> id;
  std::vector<std::string> paths;
  std::size_t pathCount = 0;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (depth_ == 1 && key_ == "id") id = value;
    if (depth_ == 2 && inPaths_) {
      ++pathCount;
      if (value.size() > limits_.maxPathBytes) pathTooLong = true;
      if (paths.size() < limits_.maxPaths + 1) paths.push_back(value);
      if (pathCount > limits_.maxPaths) pathsTooMany = true;
    }
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool key(string_t& value) override {
    if (depth_ == 1) key_ = value;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar() {
    ++values;
    return true;
  }
  bool open(bool array) {
    ++values;
    ++depth_;
    if (depth_ > limits_.maxDepth) {
      tooDeep = true;
      return false;  // stops the scan: nothing deeper is read
    }
    if (depth_ == 2) inPaths_ = array && key_ == "paths";
    return true;
  }
  bool close() {
    if (depth_ == 2) inPaths_ = false;
    --depth_;
    return true;
  }

  const IntakeLimits& limits_;
  std::size_t depth_ = 0;
  std::string key_;
  bool inPaths_ = false;
};

// One pass over the bytes before any parser sees them: the nesting depth, and the length of each
// number (a parser turns a number into a double, and glibc's strtod takes time that grows faster
// than the digits). Strings are skipped with their escapes. Returns the reason to drop the text.
constexpr std::size_t maxNumberChars = 64;

std::optional<std::string> prescan(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  std::size_t number = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    const bool numeric = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    number = numeric ? number + 1 : 0;
    if (number > maxNumberChars) {
      return "a text with a number of more than " + std::to_string(maxNumberChars) + " characters";
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return "a text nested deeper than " + std::to_string(maxDepth) + " levels";
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

Intake::Intake(IntakeLimits limits, std::int32_t pid)
    : limits_(limits), pid_(pid != 0 ? pid : static_cast<std::int32_t>(getpid())) {}

bool Intake::isAnswerableId(std::string_view id) const noexcept {
  return !id.empty() && id.size() <= limits_.maxIdBytes &&
         id.find('\0') == std::string_view::npos && CorvalinBase::isValidUTF8(id);
}

bool Intake::remember(const std::string& id) {
  if (answered_.contains(id)) return false;
  if (limits_.rememberedIds == 0) return true;
  if (order_.size() >= limits_.rememberedIds) {
    answered_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(id);
  answered_.insert(id);
  return true;
}

Intake::Outcome Intake::read(std::string_view text) {
  Outcome outcome;
  if (text.size() > limits_.maxTextBytes) {
    outcome.reason = "a text of " + std::to_string(text.size()) + " bytes, over the limit of " +
                     std::to_string(limits_.maxTextBytes);
    return outcome;
  }
  if (auto reason = prescan(text, limits_.maxDepth)) {
    outcome.reason = std::move(*reason);
    return outcome;
  }
  Scan scan(limits_);
  const bool wellFormed = nlohmann::json::sax_parse(text, &scan, nlohmann::json::input_format_t::json,
                                                    true, false);
  if (scan.tooDeep) {
    outcome.reason = "a text nested deeper than " + std::to_string(limits_.maxDepth) + " levels";
    return outcome;
  }
  if (!wellFormed) {
    outcome.reason = "a text that is not JSON";
    return outcome;
  }
  const bool tooMuch = scan.pathsTooMany || scan.pathTooLong || scan.values > limits_.maxValues;
  if (tooMuch) {
    if (!scan.id || !isAnswerableId(*scan.id)) {
      outcome.reason = "an oversized request without an id that can be answered";
      return outcome;
    }
    if (!remember(*scan.id)) return outcome;
    std::string reason;
    if (scan.pathsTooMany) {
      reason = "the request names " + std::to_string(scan.pathCount) +
               " items; one request may name at most " + std::to_string(limits_.maxPaths);
    } else if (scan.pathTooLong) {
      reason = "the request holds a path longer than " + std::to_string(limits_.maxPathBytes) +
               " bytes";
    } else {
      reason = "the request holds more than " + std::to_string(limits_.maxValues) + " values";
    }
    std::vector<Item> items;
    if (!scan.pathsTooMany && !scan.pathTooLong) {
      for (auto& path : scan.paths) items.emplace_back(std::move(path), Status::failed, reason, std::vector<std::string>{});
    }
    outcome.kind = Outcome::Kind::refusal;
    outcome.refusal.emplace_back(*scan.id, Reply::State::accepted, pid_, std::vector<Item>{});
    outcome.refusal.emplace_back(*scan.id, Reply::State::done, pid_, std::move(items),
                                 "nothing was converted: " + reason);
    outcome.reason = reason;
    return outcome;
  }
  auto request = decode<Request>(text);
  if (!request) {
    outcome.reason = "a text that is not a request";
    return outcome;
  }
  if (!isAnswerableId(request->id)) {
    outcome.reason = "a request whose id cannot form a reply name";
    return outcome;
  }
  if (!remember(request->id)) return outcome;
  outcome.kind = Outcome::Kind::request;
  outcome.request = std::move(*request);
  return outcome;
}

namespace {

// The filter's data: GDBus may still run a removed filter once more on its own thread, so the
// filter reaches the listener only through this gate, closed by stop() and freed by GDBus.
struct Gate {
  std::mutex mutex;
  Listener* listener = nullptr;
};

GDBusMessage* filterMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                            gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) {
    return message;
  }
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  if (interface == nullptr || member == nullptr || busInterface() != interface ||
      busMember != member) {
    return message;
  }
  GVariant* body = g_dbus_message_get_body(message);
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) return message;
  GVariant* name = g_variant_get_child_value(body, 0);
  const bool isRequest = requestName() == g_variant_get_string(name, nullptr);
  g_variant_unref(name);
  if (!isRequest) return message;
  GVariant* text = g_variant_get_child_value(body, 1);
  gsize length = 0;
  const char* bytes = g_variant_get_string(text, &length);
  try {
    auto* gate = static_cast<Gate*>(data);
    std::lock_guard lock(gate->mutex);
    if (gate->listener != nullptr) gate->listener->offer(std::string_view(bytes, length));
  } catch (...) {
    // Out of memory while queueing: the text is lost, and the sender posts it again.
  }
  g_variant_unref(text);
  g_object_unref(message);  // taken: it never reaches the signal subscription's queue
  return nullptr;
}

}  // namespace

Listener::Listener(IntakeLimits limits, std::int32_t pid, Handler handler, ReplySink refusals)
    : intake_(limits, pid), handler_(std::move(handler)), refusals_(std::move(refusals)) {}

Listener::~Listener() { stop(); }

void Listener::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  wake_.notify_all();
}

bool Listener::start(bool open) {
  GError* error = nullptr;
  auto* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    g_clear_error(&error);
    return false;
  }
  connection_ = connection;
  stopping_ = false;
  open_ = open;
  thread_ = std::thread([this] { run(); });
  auto* gate = new Gate;
  gate->listener = this;
  gate_ = gate;
  filter_ = g_dbus_connection_add_filter(connection, filterMessage, gate,
                                         [](gpointer data) { delete static_cast<Gate*>(data); });
  // The subscription only installs the bus's match rule; the filter takes every matching post.
  subscription_ = g_dbus_connection_signal_subscribe(
      connection, nullptr, busInterface().c_str(), busMember.data(), nullptr,
      requestName().c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer) {},
      nullptr, nullptr);
  return true;
}

void Listener::stop() {
  auto* connection = static_cast<GDBusConnection*>(connection_);
  if (connection != nullptr) {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection, subscription_);
    if (gate_ != nullptr) {
      auto* gate = static_cast<Gate*>(gate_);
      std::lock_guard lock(gate->mutex);
      gate->listener = nullptr;
    }
    if (filter_ != 0) g_dbus_connection_remove_filter(connection, filter_);
    subscription_ = filter_ = 0;
    gate_ = nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    backlog_.clear();
    backlogBytes_ = 0;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (connection != nullptr) g_object_unref(connection);
  connection_ = nullptr;
}

void Listener::offer(std::string_view text) {
  ++received_;
  const auto& limits = intake_.limits();
  if (text.size() > limits.maxTextBytes) {
    ++dropped_;
    listenerLog().notice("a request text of " + std::to_string(text.size()) +
                         " bytes was dropped unread: the limit is " +
                         std::to_string(limits.maxTextBytes) + " bytes");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (backlog_.size() >= limits.backlogTexts || backlogBytes_ + text.size() > limits.backlogBytes) {
      ++dropped_;
      listenerLog().notice("a request text was dropped: " + std::to_string(backlog_.size()) +
                           " texts are waiting already");
      return;
    }
    backlog_.emplace_back(text);
    backlogBytes_ += text.size();
  }
  wake_.notify_one();
}

void Listener::run() {
  for (;;) {
    std::string text;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || (open_ && !backlog_.empty()); });
      if (stopping_) return;
      text = std::move(backlog_.front());
      backlog_.pop_front();
      backlogBytes_ -= text.size();
    }
    try {
      auto outcome = intake_.read(text);
      text.clear();
      text.shrink_to_fit();
      switch (outcome.kind) {
        case Intake::Outcome::Kind::request: handler_(outcome.request); break;
        case Intake::Outcome::Kind::refusal:
          listenerLog().notice("request " + outcome.refusal.front().id + " refused: " + outcome.reason);
          for (const auto& reply : outcome.refusal) refusals_(reply);
          break;
        case Intake::Outcome::Kind::ignored:
          if (!outcome.reason.empty()) listenerLog().notice("ignored " + outcome.reason);
          break;
      }
    } catch (...) {
      listenerLog().error("a request could not be taken (out of memory)");
    }
  }
}

}  // namespace CorvalinApp
