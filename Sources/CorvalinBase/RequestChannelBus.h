// SPDX-License-Identifier: LGPL-2.1-or-later
// How request channel messages travel: named broadcasts on the D-Bus session bus.
//
// A post is the signal Notify of the interface "app.corvalin.Corvalin.Channel" on the object path
// "/app/corvalin/Corvalin", with the body (name, text) and no destination. The name is requestName()
// or replyName(id) and travels as the first argument, because a reply name (a UUID with hyphens)
// is not a valid D-Bus member name. Observers subscribe with an arg0 match on one name, so the bus
// wakes only the observers of that name and drops a post that nobody observes.
//
// The channel has a session-bus connection of its own, not GLib's shared one (which inside a file
// manager is the host's, and ends the whole process when the bus drops it). No caller ever waits
// for the bus: the connection is made on a worker thread at first use; until it is up, posts wait
// in a short queue (at most 64 posts, maxTextBytes in all) and observers are registered as soon as
// it is, each before any queued post goes out. A lost connection (the bus restarted, or dropped
// us) is noticed when it closes or at the next use and replaced in the background, and every
// observer moves to the new one. A text longer than maxTextBytes is refused before it reaches the
// bus, which would drop a sender whose message exceeds its limit.
//
// Thread safety: every operation may be called from any thread. An observer's block runs on the
// GLib main context that was the thread-default context of the thread that registered it, and
// only there. The channel's lock is never held across a call that can block.
// The failures that post() reports are also logged at the error level (subsystem
// app.corvalin.Corvalin, category "channel").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "CorvalinBase/RequestChannel.h"

typedef struct _GDBusConnection GDBusConnection;

namespace CorvalinBase::RequestChannel {

// The longest message text that is handed to the bus. dbus-daemon's own default limit is 32 MiB
// per message and the protocol's 128 MiB; half of the lower one leaves room for the header.
inline constexpr std::size_t maxTextBytes = 16 * 1024 * 1024;

// D-Bus names of the carrier, derived from the application identifier.
[[nodiscard]] const std::string& busInterface();   // "app.corvalin.Corvalin.Channel"
[[nodiscard]] const std::string& busObjectPath();  // "/app/corvalin/Corvalin"
inline constexpr std::string_view busMember = "Notify";

enum class PostResult {
  posted,        // handed to the bus; delivery is not confirmed (nobody may be listening)
  notEncodable,  // encode() gave no text (a text that is not valid UTF-8): nothing was posted
  tooLarge,      // the text is longer than maxTextBytes: nothing was posted
  noBus,         // no session bus could be reached (the last attempt failed, or the queue for
                 // one being made is full), or it refused the message
};

// Posts the request's JSON text under requestName(). Never throws.
PostResult post(const Request& request) noexcept;
// Posts the reply's JSON text under replyName(reply.id). Never throws.
PostResult post(const Reply& reply) noexcept;
// Posts any text under any name, with the same checks (an empty text counts as not encodable).
PostResult postText(std::string_view name, std::string_view text) noexcept;

// The registration of one observer, returned by addObserver and ended by removeObserver. It stays
// valid across reconnections: the channel knows which connection its subscription is on.
struct ObserverToken {
  std::uint64_t id = 0;
  friend bool operator==(const ObserverToken&, const ObserverToken&) = default;
};

// Called once per post under the observed name, with the posted text.
using ObserverBlock = std::function<void(std::string_view text)>;

// Registers block for posts under name, from any sender, on the calling thread's thread-default
// main context: at once when the connection is up, otherwise as soon as it is. Returns nothing
// only for a name that no post can carry (not UTF-8). Exceptions thrown by the block are caught
// and dropped: they never cross into GLib.
[[nodiscard]] std::optional<ObserverToken> addObserver(std::string_view name, ObserverBlock block);

// Ends an observation. The block is released once no delivery of it is in progress; a post that
// was already queued for this context may still be dropped silently, never delivered.
void removeObserver(ObserverToken token) noexcept;

// The channel's connection when it is up (a new reference, for calls to the bus itself such as
// starting a service), or null; never waits, and starts connecting when no attempt is under way.
[[nodiscard]] GDBusConnection* sessionConnection() noexcept;

// For programs that serve the channel, never for a file-manager host, since it blocks: waits up to
// timeoutMilliseconds for the connection, then for the bus to have taken every observer registered
// so far (one round trip), so that a peer told about this program afterwards (for example by its
// owning a bus name) cannot post before the observers are in effect. Returns false when no
// connection came up in time.
bool waitUntilObserving(int timeoutMilliseconds) noexcept;

}  // namespace CorvalinBase::RequestChannel
