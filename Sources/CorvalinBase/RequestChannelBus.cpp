// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CorvalinBase/RequestChannelBus.h"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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

const Corvalin::Logger& channelLog() {
  static const Corvalin::Logger log = Corvalin::logger("channel");
  return log;
}

// One registered observer. Its fields other than the constants are guarded by Link's mutex.
struct Observation {
  std::uint64_t id = 0;
  std::string name;
  ObserverBlock block;
  GMainContext* context = nullptr;  // where the block runs (a reference)
  std::atomic<bool> removed = false;
  GDBusConnection* connection = nullptr;  // the connection its subscription is on (a reference)
  guint subscription = 0;

  ~Observation() {
    if (connection != nullptr) g_object_unref(connection);
    g_main_context_unref(context);
  }
};

using ObservationRef = std::shared_ptr<Observation>;

struct Delivery {
  ObservationRef observation;
  std::string text;
};

void runBlock(const Observation& observation, std::string_view text) {
  if (observation.removed) return;
  try {
    observation.block(text);
  } catch (...) {
    // An observer's failure must not unwind through GDBus's dispatch.
  }
}

// GDBus calls this on the context that was thread-default where the subscription was made, which
// for a subscription renewed after a reconnection is the worker's (the global default context):
// the block itself always runs on the observer's own context.
void deliver(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* parameters, gpointer data) {
  try {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) return;
    const gchar* text = nullptr;
    g_variant_get(parameters, "(&s&s)", nullptr, &text);
    const ObservationRef& observation = *static_cast<ObservationRef*>(data);
    if (g_main_context_is_owner(observation->context)) {
      runBlock(*observation, text);
      return;
    }
    g_main_context_invoke_full(
        observation->context, G_PRIORITY_DEFAULT,
        [](gpointer call) -> gboolean {
          auto* delivery = static_cast<Delivery*>(call);
          runBlock(*delivery->observation, delivery->text);
          return G_SOURCE_REMOVE;
        },
        new Delivery{observation, text}, [](gpointer call) { delete static_cast<Delivery*>(call); });
  } catch (...) {
  }
}

// The channel's own connection to the session bus, made and remade on a worker thread.
//
// Not GLib's shared connection: that one ends the whole process when the bus drops it, which
// inside a file manager would end the file manager, and getting it blocks the caller. Here a
// caller never waits for the bus: while no connection is up, posts wait in a short queue and
// observers are registered as soon as one is. A lost connection (the bus restarted or dropped
// us) is noticed when it closes or at the next use, and replaced in the background; observers
// move to the new connection. The mutex guards only this state and is held only around calls
// into GDBus that neither block nor call back (emitting, subscribing, unsubscribing).
class Link {
 public:
  static Link& shared() {
    static Link* link = new Link;  // never destroyed: a worker may still run at exit
    return *link;
  }

  // The live connection (a new reference), or null while none is up; starts a connection attempt
  // when none is under way.
  GDBusConnection* connection() {
    std::lock_guard lock(mutex_);
    return liveConnection();
  }

  PostResult post(const std::string& name, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (GDBusConnection* connection = liveConnection()) {
      const bool sent = emit(connection, name, text);
      g_object_unref(connection);
      return sent ? PostResult::posted : PostResult::noBus;
    }
    if (unreachable_) return PostResult::noBus;  // the last attempt failed; a new one is under way
    if (queue_.size() >= maxQueuedPosts || queuedBytes_ + text.size() > maxTextBytes) {
      return PostResult::noBus;
    }
    queuedBytes_ += text.size();
    queue_.emplace_back(name, text);
    return PostResult::posted;
  }

  ObserverToken add(std::string name, ObserverBlock block) {
    auto observation = std::make_shared<Observation>();
    observation->name = std::move(name);
    observation->block = std::move(block);
    observation->context = g_main_context_ref_thread_default();
    std::lock_guard lock(mutex_);
    observation->id = ++lastId_;
    observations_.emplace(observation->id, observation);
    if (GDBusConnection* connection = liveConnection()) {
      subscribe(observation, connection);
      g_object_unref(connection);
    }
    return ObserverToken{observation->id};
  }

  void remove(ObserverToken token) {
    std::lock_guard lock(mutex_);
    auto found = observations_.find(token.id);
    if (found == observations_.end()) return;
    ObservationRef observation = found->second;
    observations_.erase(found);
    observation->removed = true;
    // Unsubscribed on the connection the subscription was made on, whichever is current now.
    unsubscribe(*observation);
  }

  // The connection closed: forget it, and reconnect at once when observers wait.
  void closed(GDBusConnection* connection) {
    std::lock_guard lock(mutex_);
    if (connection != connection_) return;
    lose(connection);
    if (!observations_.empty()) startAttempt();
  }

 private:
  static constexpr std::size_t maxQueuedPosts = 64;

  GDBusConnection* liveConnection() {
    if (connection_ != nullptr && g_dbus_connection_is_closed(connection_)) lose(connection_);
    if (connection_ != nullptr) return static_cast<GDBusConnection*>(g_object_ref(connection_));
    startAttempt();
    return nullptr;
  }

  void startAttempt() {
    if (connecting_) return;
    connecting_ = true;
    std::thread([this] { connectInBackground(); }).detach();
  }

  // On the worker: the blocking part (finding the address, connecting, authenticating) runs with
  // no lock held; the result is published under the lock.
  void connectInBackground() {
    for (;;) {
      GError* error = nullptr;
      GDBusConnection* fresh = nullptr;
      if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
        fresh = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
      }
      const std::string reason = error != nullptr ? error->message : "";
      g_clear_error(&error);
      if (fresh != nullptr) {
        g_signal_connect(fresh, "closed", G_CALLBACK(+[](GDBusConnection* closed, gboolean, GError*, gpointer) {
                           Link::shared().closed(closed);
                         }),
                         nullptr);
        std::lock_guard lock(mutex_);
        publish(fresh);
        return;
      }
      bool again = false;
      {
        std::lock_guard lock(mutex_);
        unreachable_ = true;
        if (!queue_.empty()) {
          channelLog().error("request channel: " + std::to_string(queue_.size()) +
                             " post(s) dropped: no session bus could be reached: " + reason);
        }
        queue_.clear();
        queuedBytes_ = 0;
        // Observers wait for a bus: try again in a while. Otherwise the next post tries.
        again = !observations_.empty();
        connecting_ = again;
      }
      if (!again) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  void publish(GDBusConnection* fresh) {
    connection_ = fresh;
    connecting_ = false;
    unreachable_ = false;
    // Observers first: each subscription's match rule reaches the bus before any queued post.
    for (auto& [id, observation] : observations_) {
      if (observation->connection != fresh) subscribe(observation, fresh);
    }
    for (const auto& [name, text] : queue_) emit(fresh, name, text);
    queue_.clear();
    queuedBytes_ = 0;
  }

  void lose(GDBusConnection* connection) {
    channelLog().error("request channel: the session bus connection was lost; reconnecting");
    g_object_unref(connection);
    connection_ = nullptr;
  }

  void subscribe(const ObservationRef& observation, GDBusConnection* connection) {
    unsubscribe(*observation);
    observation->subscription = g_dbus_connection_signal_subscribe(
        connection, nullptr, busInterface().c_str(), busMember.data(), nullptr,
        observation->name.c_str(), G_DBUS_SIGNAL_FLAGS_NONE, deliver, new ObservationRef(observation),
        [](gpointer data) { delete static_cast<ObservationRef*>(data); });
    observation->connection = static_cast<GDBusConnection*>(g_object_ref(connection));
  }

  static void unsubscribe(Observation& observation) {
    if (observation.connection == nullptr) return;
    g_dbus_connection_signal_unsubscribe(observation.connection, observation.subscription);
    g_object_unref(observation.connection);
    observation.connection = nullptr;
    observation.subscription = 0;
  }

  static bool emit(GDBusConnection* connection, const std::string& name, const std::string& text) {
    GError* error = nullptr;
    const gboolean sent = g_dbus_connection_emit_signal(
        connection, nullptr, busObjectPath().c_str(), busInterface().c_str(), busMember.data(),
        g_variant_new("(ss)", name.c_str(), text.c_str()), &error);
    if (!sent) {
      channelLog().error("request channel: posting under " + name + " failed: " +
                         (error != nullptr ? error->message : "unknown error"));
      g_clear_error(&error);
    }
    return sent != FALSE;
  }

  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
  bool connecting_ = false;
  bool unreachable_ = false;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::size_t queuedBytes_ = 0;
  std::map<std::uint64_t, ObservationRef> observations_;
  std::uint64_t lastId_ = 0;
};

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
    const PostResult result = Link::shared().post(nameText, std::string(text));
    if (result == PostResult::noBus) {
      channelLog().error("request channel: nothing posted under " + nameText +
                         ": no session bus could be reached");
    }
    return result;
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
  return Link::shared().add(nameText, std::move(block));
}

void removeObserver(ObserverToken token) noexcept {
  try {
    Link::shared().remove(token);
  } catch (...) {
  }
}

GDBusConnection* sessionConnection() noexcept {
  try {
    return Link::shared().connection();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace CorvalinBase::RequestChannel

namespace CorvalinBase::RequestChannel {

bool waitUntilObserving(int timeoutMilliseconds) noexcept {
  const gint64 deadline = g_get_monotonic_time() + gint64{timeoutMilliseconds} * 1000;
  GDBusConnection* connection = sessionConnection();
  while (connection == nullptr && g_get_monotonic_time() < deadline) {
    g_usleep(5000);
    connection = sessionConnection();
  }
  if (connection == nullptr) return false;
  // The bus answers in order: once this call is answered, every earlier match rule is in effect.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, timeoutMilliseconds, nullptr, nullptr);
  g_object_unref(connection);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace CorvalinBase::RequestChannel
