// SPDX-License-Identifier: GPL-3.0-or-later
// Test support: the replies posted under one request id's reply name on the session bus, kept as
// texts and decoded, from construction until destruction. They arrive while the thread-default
// main context runs (runUntil, runFor in PrivateBus.h).
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvalinBase/RequestChannel.h"
#include "CorvalinBase/RequestChannelBus.h"

namespace FinderTests {

class Replies {
 public:
  explicit Replies(const std::string& id) {
    namespace Channel = CorvalinBase::RequestChannel;
    token_ = Channel::addObserver(Channel::replyName(id), [this](std::string_view text) {
      texts.emplace_back(text);
      if (auto reply = Channel::decode<Channel::Reply>(text)) replies.push_back(*reply);
    });
  }
  ~Replies() {
    if (token_) CorvalinBase::RequestChannel::removeObserver(*token_);
  }
  // The observer holds this object's address.
  Replies(const Replies&) = delete;
  Replies& operator=(const Replies&) = delete;

  // Whether any decoded reply is in that state.
  [[nodiscard]] bool has(CorvalinBase::RequestChannel::Reply::State state) const {
    return std::any_of(replies.begin(), replies.end(),
                       [&](const CorvalinBase::RequestChannel::Reply& r) { return r.state == state; });
  }

  std::vector<std::string> texts;                           // every text, in arrival order
  std::vector<CorvalinBase::RequestChannel::Reply> replies;  // those that decode

 private:
  std::optional<CorvalinBase::RequestChannel::ObserverToken> token_;
};

}  // namespace FinderTests
