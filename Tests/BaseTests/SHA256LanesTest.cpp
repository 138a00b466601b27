// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinBase/SHA256Lanes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace CorvalinBase;
using Engine = SHA256Lanes::Engine;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> digest) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// The reference: libcrypto's SHA-256 of the whole message in one call.
std::string reference(const Bytes& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha256(), nullptr), 1);
  return hex({digest, length});
}

Bytes randomBytes(std::size_t size, std::mt19937& random) {
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

std::string name(Engine engine) {
  switch (engine) {
    case Engine::libcrypto:
      return "libcrypto";
    case Engine::avx2:
      return "avx2";
    case Engine::avx512:
      return "avx512";
    case Engine::avx512vl:
      return "avx512vl";
  }
  return "?";
}

class SHA256LanesTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (!SHA256Lanes::supported(GetParam())) {
      GTEST_SKIP() << name(GetParam()) << " does not run on this CPU";
    }
  }
};

// Lengths around the padding's edges: 55 is the longest message whose length fits in its last
// block, 56 the shortest that needs another; 63, 64 and 65 straddle a whole block; 119 and 120 the
// same edge one block later; the large one crosses many blocks with an odd tail.
constexpr std::size_t lengths[] = {0, 55, 56, 63, 64, 65, 119, 120, 1 << 20 | 13};

}  // namespace

// Published values of FIPS 180-4's examples, on every lane at once.
TEST_P(SHA256LanesTest, PublishedExamples) {
  struct Case {
    std::string message;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  SHA256Lanes lanes(GetParam());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::span<const std::uint8_t>> pieces(lanes.lanes());
    for (std::size_t lane = 0; lane < lanes.lanes(); ++lane) {
      lanes.start(lane);
      pieces[lane] = {reinterpret_cast<const std::uint8_t*>(c.message.data()), c.message.size()};
    }
    lanes.update(pieces);
    for (std::size_t lane = 0; lane < lanes.lanes(); ++lane) {
      EXPECT_EQ(hex(lanes.finish(lane)), c.digest) << "lane " << lane;
    }
  }
}

// Every lane holds a message of a different length from the table, fed in pieces whose lengths
// differ from lane to lane and from call to call, some of them empty: a lane given nothing in a
// call keeps its state while the vector pass advances the others.
TEST_P(SHA256LanesTest, LanesOfDifferentLengthsInUnevenPieces) {
  std::mt19937 random(7);
  SHA256Lanes lanes(GetParam());
  const std::size_t count = lanes.lanes();
  std::vector<Bytes> messages;
  for (std::size_t lane = 0; lane < count; ++lane) {
    messages.push_back(randomBytes(lengths[lane % std::size(lengths)] + lane / std::size(lengths),
                                   random));
  }
  constexpr std::size_t pieceSizes[] = {0, 1, 7, 63, 64, 65, 128, 1000, 4096, 65536};
  std::vector<std::size_t> fed(count, 0);
  for (std::size_t lane = 0; lane < count; ++lane) lanes.start(lane);
  for (bool more = true; more;) {
    more = false;
    std::vector<std::span<const std::uint8_t>> pieces(count);
    for (std::size_t lane = 0; lane < count; ++lane) {
      const std::size_t want = pieceSizes[random() % std::size(pieceSizes)];
      const std::size_t take = std::min(want, messages[lane].size() - fed[lane]);
      pieces[lane] = std::span(messages[lane]).subspan(fed[lane], take);
      fed[lane] += take;
      more = more || fed[lane] < messages[lane].size();
    }
    lanes.update(pieces);
  }
  for (std::size_t lane = 0; lane < count; ++lane) {
    SCOPED_TRACE("lane " + std::to_string(lane) + ", " + std::to_string(messages[lane].size()) +
                 " bytes");
    EXPECT_EQ(hex(lanes.finish(lane)), reference(messages[lane]));
  }
}

// Lanes finish and take their next message at different moments while the others carry on, as a
// caller checking many files does; every count of busy lanes from one to all occurs, so both the
// vector passes and the single-message path run between refills.
TEST_P(SHA256LanesTest, FinishedLanesTakeTheNextMessage) {
  std::mt19937 random(11);
  SHA256Lanes lanes(GetParam());
  const std::size_t count = lanes.lanes();
  std::vector<Bytes> queue;
  for (int i = 0; i < 60; ++i) {
    const std::size_t length =
        i % 3 == 0 ? lengths[random() % std::size(lengths)] : random() % 20000;
    queue.push_back(randomBytes(length, random));
  }
  std::vector<std::string> digests(queue.size());
  std::vector<std::size_t> holding(count, SIZE_MAX), fed(count, 0);
  std::size_t next = 0, done = 0;
  while (done < queue.size()) {
    // Refill idle lanes, but only some of them at a time, so the number of busy lanes wanders.
    for (std::size_t lane = 0; lane < count; ++lane) {
      if (holding[lane] == SIZE_MAX && next < queue.size() && random() % 3 != 0) {
        holding[lane] = next++;
        fed[lane] = 0;
        lanes.start(lane);
      }
    }
    std::vector<std::span<const std::uint8_t>> pieces(count);
    const std::size_t step = 1 + random() % 5000;  // equal pieces, as the full width wants
    for (std::size_t lane = 0; lane < count; ++lane) {
      if (holding[lane] == SIZE_MAX) continue;
      const Bytes& message = queue[holding[lane]];
      const std::size_t take = std::min(step, message.size() - fed[lane]);
      pieces[lane] = std::span(message).subspan(fed[lane], take);
      fed[lane] += take;
    }
    lanes.update(pieces);
    for (std::size_t lane = 0; lane < count; ++lane) {
      if (holding[lane] != SIZE_MAX && fed[lane] == queue[holding[lane]].size()) {
        digests[holding[lane]] = hex(lanes.finish(lane));
        EXPECT_FALSE(lanes.busy(lane));
        holding[lane] = SIZE_MAX;
        ++done;
      }
    }
  }
  for (std::size_t i = 0; i < queue.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i) + ", " + std::to_string(queue[i].size()) +
                 " bytes");
    EXPECT_EQ(digests[i], reference(queue[i]));
  }
}

// start() drops what a lane held; update() with one lane leaves the others alone.
TEST_P(SHA256LanesTest, RestartAndSingleLaneUpdate) {
  SHA256Lanes lanes(GetParam());
  const Bytes abc = {'a', 'b', 'c'};
  const Bytes junk(100, 'x');
  const std::size_t last = lanes.lanes() - 1;
  lanes.start(0);
  lanes.start(last);
  lanes.update(0, junk);
  lanes.update(last, abc);
  lanes.start(0);
  lanes.update(0, abc);
  EXPECT_EQ(hex(lanes.finish(0)), reference(abc));
  EXPECT_EQ(hex(lanes.finish(last)), reference(abc));
}

// Misuse is refused before anything changes.
TEST_P(SHA256LanesTest, RefusesLanesPastTheEndAndIdleLanes) {
  SHA256Lanes lanes(GetParam());
  const Bytes abc = {'a', 'b', 'c'};
  EXPECT_THROW(lanes.start(lanes.lanes()), std::out_of_range);
  EXPECT_THROW((void)lanes.finish(lanes.lanes()), std::out_of_range);
  EXPECT_THROW((void)lanes.finish(0), std::logic_error);
  std::vector<std::span<const std::uint8_t>> tooMany(lanes.lanes() + 1);
  EXPECT_THROW(lanes.update(tooMany), std::out_of_range);
  lanes.start(0);
  lanes.update(0, abc);
  std::vector<std::span<const std::uint8_t>> pieces(2, std::span(abc));  // lane 1 is idle
  EXPECT_THROW(lanes.update(pieces), std::logic_error);
  EXPECT_EQ(hex(lanes.finish(0)), reference(abc));  // the refused call changed nothing
}

INSTANTIATE_TEST_SUITE_P(Engines, SHA256LanesTest,
                         testing::Values(Engine::libcrypto, Engine::avx2, Engine::avx512,
                                         Engine::avx512vl),
                         [](const testing::TestParamInfo<Engine>& info) { return name(info.param); });

TEST(SHA256Lanes, BestEngineRunsHere) {
  EXPECT_TRUE(SHA256Lanes::supported(Engine::libcrypto));
  EXPECT_TRUE(SHA256Lanes::supported(SHA256Lanes::best()));
  EXPECT_EQ(SHA256Lanes().engine(), SHA256Lanes::best());
  EXPECT_EQ(SHA256Lanes::lanesOf(Engine::avx512), 16u);
  EXPECT_EQ(SHA256Lanes::lanesOf(Engine::avx512vl), 16u);
  EXPECT_EQ(SHA256Lanes::lanesOf(Engine::avx2), 8u);
}
