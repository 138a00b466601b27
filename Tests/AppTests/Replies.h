// SPDX-License-Identifier: GPL-3.0-or-later
// Test support: collects the replies a job engine posts, and waits for a request's "done".
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvalinBase/RequestChannel.h"

namespace AppTests {

class Replies {
 public:
  using Reply = CorvalinBase::RequestChannel::Reply;

  void post(const Reply& reply) {
    std::lock_guard lock(mutex_);
    all_.push_back(reply);
    changed_.notify_all();
  }
  // The request's "done" reply; throws when none came within the time.
  Reply waitDone(const std::string& id, double seconds = 300) {
    std::unique_lock lock(mutex_);
    const auto found = [&]() -> const Reply* {
      for (const auto& reply : all_) {
        if (reply.id == id && reply.state == Reply::State::done) return &reply;
      }
      return nullptr;
    };
    changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return found() != nullptr; });
    if (found() == nullptr) throw std::runtime_error("no done reply for " + id);
    return *found();
  }
  // How many replies the request has had.
  std::size_t count(const std::string& id) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(all_.begin(), all_.end(), [&](const Reply& r) { return r.id == id; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Reply> all_;
};

}  // namespace AppTests
