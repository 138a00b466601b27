#include "CorvalinBase/RequestChannelBus.h"

#include <gio/gio.h>

#include <mutex>
#include <string>

#include "CorvalinBase/Corvalin.h"

namespace CorvalinBase::RequestChannel {
namespace {

std::string dotsToSlashes(std::string_view text) {
  std::string path = "/";
  for (char c : text) {
    // '-' is legal in a bus name but not in an object path or interface element.
    path += c == '.' ? '/' : c == '-' ? '_' : c;
  }
  return path;
}

// The shared session connection, kept referenced for the life of the process: observers
// registered on it must outlive any single caller, and the host holds the same singleton anyway.
// Nothing is cached while no bus can be reached, so a later call tries again.
GDBusConnection* sessionConnection() noexcept {
  static std::mutex mutex;
  static GDBusConnection* connection = nullptr;
  std::lock_guard lock(mutex);
  if (connection != nullptr && !g_dbus_connection_is_closed(connection)) return connection;
  GError* error = nullptr;
  GDBusConnection* fresh = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (fresh == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  if (connection != nullptr) g_object_unref(connection);
  connection = fresh;
  return connection;
}

const Corvalin::Logger& channelLog() {
  static const Corvalin::Logger log = Corvalin::logger("channel");
  return log;
}

struct Observation {
  ObserverBlock block;
};

void deliver(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* parameters, gpointer data) {
  try {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) return;
    const gchar* text = nullptr;
    g_variant_get(parameters, "(&s&s)", nullptr, &text);
    static_cast<Observation*>(data)->block(text);
  } catch (...) {
    // An observer's failure must not unwind through GDBus's dispatch.
  }
}

void release(gpointer data) { delete static_cast<Observation*>(data); }

}  // namespace

const std::string& busInterface() {
  static const std::string name = std::string(Corvalin::bundleIdentifier) + ".Channel";
  return name;
}

const std::string& busObjectPath() {
  static const std::string path = dotsToSlashes(Corvalin::bundleIdentifier);
  return path;
}

PostResult postText(std::string_view name, std::string_view text) noexcept {
  try {
    const std::string nameText(name);
    if (text.empty() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ||
        !g_utf8_validate(nameText.c_str(), -1, nullptr) || nameText.size() != name.size()) {
      channelLog().error("request channel: nothing posted under " + nameText +
                         ": the message could not be written as UTF-8 JSON text");
      return PostResult::notEncodable;
    }
    if (text.size() > maxTextBytes) {
      channelLog().error("request channel: nothing posted under " + nameText + ": the message is " +
                         std::to_string(text.size()) + " bytes long, over the limit of " +
                         std::to_string(maxTextBytes) + " bytes");
      return PostResult::tooLarge;
    }
    GDBusConnection* connection = sessionConnection();
    if (connection == nullptr) {
      channelLog().error("request channel: nothing posted under " + nameText +
                         ": no session bus could be reached");
      return PostResult::noBus;
    }
    const std::string body(text);
    GError* error = nullptr;
    const gboolean sent = g_dbus_connection_emit_signal(
        connection, nullptr, busObjectPath().c_str(), busInterface().c_str(), busMember.data(),
        g_variant_new("(ss)", nameText.c_str(), body.c_str()), &error);
    if (!sent) {
      channelLog().error("request channel: posting under " + nameText + " failed: " +
                         (error != nullptr ? error->message : "unknown error"));
      g_clear_error(&error);
      return PostResult::noBus;
    }
    return PostResult::posted;
  } catch (...) {
    return PostResult::noBus;  // out of memory while building the texts
  }
}

PostResult post(const Request& request) noexcept {
  try {
    return postText(requestName(), encode(request));
  } catch (...) {
    return PostResult::noBus;
  }
}

PostResult post(const Reply& reply) noexcept {
  try {
    return postText(replyName(reply.id), encode(reply));
  } catch (...) {
    return PostResult::noBus;
  }
}

std::optional<ObserverToken> addObserver(std::string_view name, ObserverBlock block) {
  const std::string nameText(name);
  if (!g_utf8_validate(nameText.c_str(), -1, nullptr) || nameText.size() != name.size()) {
    return std::nullopt;  // no post can ever carry such a name
  }
  GDBusConnection* connection = sessionConnection();
  if (connection == nullptr) return std::nullopt;
  auto* observation = new Observation{std::move(block)};
  const guint id = g_dbus_connection_signal_subscribe(
      connection, nullptr, busInterface().c_str(), busMember.data(), nullptr, nameText.c_str(),
      G_DBUS_SIGNAL_FLAGS_NONE, deliver, observation, release);
  return ObserverToken{id};
}

void removeObserver(ObserverToken token) noexcept {
  if (token.subscription == 0) return;
  GDBusConnection* connection = sessionConnection();
  if (connection != nullptr) g_dbus_connection_signal_unsubscribe(connection, token.subscription);
}

}  // namespace CorvalinBase::RequestChannel
