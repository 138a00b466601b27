// SPDX-License-Identifier: GPL-3.0-or-later
// Test support for the host adapters' tests: a private bus for the whole test program, and a
// stand-in converter on it that records every request and answers it at once, so that every
// dispatch stops at its first check.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvalinBase/RequestChannel.h"
#include "CorvalinBase/RequestChannelBus.h"
#include "FinderTests/PrivateBus.h"

namespace FinderTests {

// Register with ::testing::AddGlobalTestEnvironment before the program first touches the bus.
class BusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { bus = std::make_unique<PrivateBus>(); }
  void TearDown() override { bus.reset(); }
  std::unique_ptr<PrivateBus> bus;
};

class AnsweringConverter {
 public:
  AnsweringConverter() {
    namespace Channel = CorvalinBase::RequestChannel;
    token_ = Channel::addObserver(Channel::requestName(), [this](std::string_view text) {
      texts.emplace_back(text);
      if (auto request = Channel::decode<Channel::Request>(text)) {
        Channel::post(Channel::Reply(request->id, Channel::Reply::State::accepted, 1, {}));
      }
    });
  }
  ~AnsweringConverter() {
    if (token_) CorvalinBase::RequestChannel::removeObserver(*token_);
  }
  AnsweringConverter(const AnsweringConverter&) = delete;
  AnsweringConverter& operator=(const AnsweringConverter&) = delete;

  [[nodiscard]] bool observing() const { return token_.has_value(); }
  // The request texts received, in order.
  std::vector<std::string> texts;

 private:
  std::optional<CorvalinBase::RequestChannel::ObserverToken> token_;
};

}  // namespace FinderTests
