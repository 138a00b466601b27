// SPDX-License-Identifier: GPL-3.0-or-later
// Listener: the converter's intake of requests from the session bus, bounded under any traffic.
//
// Intake (no bus, no threads) reads one posted text:
// - a text longer than maxTextBytes is dropped unread;
// - one pass over the bytes drops a text nested deeper than maxDepth or holding a number longer
//   than 64 characters (number conversion is not linear in the digits);
// - the JSON is then scanned without building anything (nlohmann's iterative SAX parser), which
//   counts values and collects the top-level "id" and "paths";
// - a request asking for too much (more than maxPaths paths, a path longer than maxPathBytes, more
//   than maxValues values in all) is answered "failed" on every item, with the reason, without
//   being decoded further; one that fits is decoded by RequestChannel::decode;
// - an id that cannot form a reply name (empty, longer than maxIdBytes, holding U+0000) is never
//   answered: it is refused, never cut;
// - an id answered already (the last rememberedIds of them) is not answered again: the extension
//   re-posts a request until it is answered.
//
// Listener (the bus): a filter on the shared session connection takes every post under the request
// name as GDBus's own thread reads it, so nothing queues up on the main loop. Texts over the cap
// are dropped at once with one log line; the rest wait in one queue in arrival order, bounded by
// backlogTexts and backlogBytes (beyond either, a text is dropped with one log line: the sender
// posts it again). One thread of the listener's own takes them in order through the Intake and
// hands each request to the handler.
//
// Thread safety: an Intake is used by one thread at a time. A Listener's handler and refusal sink
// run on the listener's thread; start() and stop() are called from one thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "CorvalinBase/RequestChannel.h"

namespace CorvalinApp {

struct IntakeLimits {
  std::size_t maxTextBytes = 16 * 1024 * 1024;
  std::size_t maxDepth = 16;
  std::size_t maxPaths = 10000;
  std::size_t maxPathBytes = 4096;
  std::size_t maxValues = 10100;  // every JSON value, containers included
  std::size_t maxIdBytes = 255;
  std::size_t rememberedIds = 4096;
  std::size_t backlogTexts = 256;
  std::size_t backlogBytes = 32 * 1024 * 1024;
};

class Intake {
 public:
  struct Outcome {
    enum class Kind {
      request,   // a request to carry out
      refusal,   // a request asking for too much: post `refusal` (accepted, then done)
      ignored,   // nothing to answer; `reason` says why (for the log), empty for a repeat
    };
    Kind kind = Kind::ignored;
    CorvalinBase::RequestChannel::Request request;
    std::vector<CorvalinBase::RequestChannel::Reply> refusal;
    std::string reason;
  };

  explicit Intake(IntakeLimits limits = {}, std::int32_t pid = 0);

  [[nodiscard]] Outcome read(std::string_view text);

  // Whether an id can form a reply name: non-empty, at most maxIdBytes bytes, no U+0000, UTF-8.
  [[nodiscard]] bool isAnswerableId(std::string_view id) const noexcept;

  [[nodiscard]] const IntakeLimits& limits() const noexcept { return limits_; }

 private:
  bool remember(const std::string& id);

  IntakeLimits limits_;
  std::int32_t pid_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> answered_;
};

class Listener {
 public:
  using Handler = std::function<void(const CorvalinBase::RequestChannel::Request&)>;
  using ReplySink = std::function<void(const CorvalinBase::RequestChannel::Reply&)>;

  Listener(IntakeLimits limits, std::int32_t pid, Handler handler, ReplySink refusals);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Subscribes to the request name on the shared session connection. Returns false when no bus
  // can be reached. Requests posted from then on are queued; they are handled once open() is
  // called (at once with open set).
  [[nodiscard]] bool start(bool open = true);
  // Lets the listener's thread handle the queued texts and every later one.
  void open();
  // Ends the subscription and the listener's thread; texts still queued are dropped.
  void stop();

  // Texts taken off the bus since start(), and texts dropped (over the cap or the backlog).
  [[nodiscard]] std::size_t received() const noexcept { return received_; }
  [[nodiscard]] std::size_t dropped() const noexcept { return dropped_; }

  // Called by the bus filter (GDBus's thread): queues a text or drops it. Public for the filter.
  void offer(std::string_view text);

 private:
  void run();

  Intake intake_;
  Handler handler_;
  ReplySink refusals_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> backlog_;
  std::size_t backlogBytes_ = 0;
  bool stopping_ = false;
  bool open_ = false;
  std::thread thread_;
  std::atomic<std::size_t> received_{0};
  std::atomic<std::size_t> dropped_{0};
  unsigned filter_ = 0;
  unsigned subscription_ = 0;
  void* connection_ = nullptr;
  void* gate_ = nullptr;
};

}  // namespace CorvalinApp
