// SPDX-License-Identifier: GPL-3.0-or-later
// The converter's intake of posted texts: what it takes, refuses with an answer, and ignores.
#include <gtest/gtest.h>

#include <string>

#include "CorvalinApp/Service/Listener.h"
#include "CorvalinBase/RequestChannel.h"

namespace {

using namespace CorvalinApp;
using namespace CorvalinBase::RequestChannel;
using Kind = Intake::Outcome::Kind;

std::string request(const std::string& id, const std::string& paths = R"(["\/a\/b.png"])") {
  return R"({"version":1,"id":")" + id + R"(","action":"convert","paths":)" + paths +
         R"(,"suffix":"jpg","quiet":false})";
}

// Builds a JSON array of equal strings: a count of 2 gives ["pppppppp","pppppppp"]. The length is
// that of each path without its quotes.
std::string manyPaths(std::size_t count, std::size_t length = 8) {
  std::string list = "[";
  // The comma goes before each element but the first, so the list has no trailing comma and a
  // count of 0 would give [].
  for (std::size_t i = 0; i < count; ++i) list += (i ? ",\"" : "\"") + std::string(length, 'p') + "\"";
  return list + "]";
}

// The limits are small so that each case can pass one by a little: 9 levels against 8, 4 paths
// against 3, a path of 17 bytes against 16, an id of 41 against 40. A refusal is a reply and needs
// a usable id, so the last case, over the path count as well, is ignored rather than refused.
TEST(Intake, EachKindOfTextGetsItsOutcome) {
  IntakeLimits limits;
  limits.maxTextBytes = 4096;
  limits.maxPaths = 3;
  limits.maxPathBytes = 16;
  limits.maxValues = 40;
  limits.maxDepth = 8;
  limits.maxIdBytes = 40;
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
    std::string reason;  // the start of the outcome's reason
  } cases[] = {
      {"a plain request", request("A"), Kind::request, ""},
      {"over the text cap, whatever it holds", request("B") + std::string(5000, ' '), Kind::ignored,
       "a text of 5093 bytes"},
      {"nested past the limit", std::string(9, '[') + std::string(9, ']'), Kind::ignored,
       "a text nested deeper than 8 levels"},
      {"nested inside paths", request("C", "[[[[[[[[[\"x\"]]]]]]]]]"), Kind::ignored,
       "a text nested deeper"},
      {"not JSON", "{\"version\":", Kind::ignored, "a text that is not JSON"},
      {"a number of a thousand digits", "[" + std::string(1000, '7') + "]", Kind::ignored,
       "a text with a number of more than 64 characters"},
      {"JSON but not a request", R"({"version":1})", Kind::ignored, "a text that is not a request"},
      {"too many paths", request("D", manyPaths(4)), Kind::refusal, "the request names 4 items"},
      {"a path too long", request("E", manyPaths(1, 17)), Kind::refusal,
       "the request holds a path longer than 16 bytes"},
      {"an id holding U+0000", request("G\\u0000H"), Kind::ignored,
       "a request whose id cannot form a reply name"},
      {"an empty id", request(""), Kind::ignored, "a request whose id cannot form a reply name"},
      {"an id too long", request(std::string(41, 'L')), Kind::ignored,
       "a request whose id cannot form a reply name"},
      {"too much, and an id too long", request(std::string(41, 'L'), manyPaths(4)), Kind::ignored,
       "an oversized request without an id that can be answered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh intake for each case: ids are remembered, and two cases share the same id of 41
    // letters.
    Intake intake(limits, 42);
    const auto outcome = intake.read(c.text);
    EXPECT_EQ(outcome.kind, c.kind);
    // Only the start is compared, so an empty expected reason matches whatever the outcome says;
    // the whole reason is printed on failure.
    EXPECT_EQ(outcome.reason.substr(0, c.reason.size()), c.reason) << outcome.reason;
  }
}

TEST(Intake, ARefusalAnswersEveryPathOrSaysWhyNot) {
  IntakeLimits limits;
  limits.maxPaths = 2;
  // The scalars alone come to 13: version, id, action, two paths, seven numbers and quiet. Without
  // "x" the request would fit.
  limits.maxValues = 12;
  Intake intake(limits, 42);
  // Within the path count but over the value count (unknown keys count too): one item per path.
  const auto outcome = intake.read(R"({"version":1,"id":"V","action":"convert","paths":["\/a","\/b"],"x":[1,2,3,4,5,6,7],"quiet":false})");
  ASSERT_EQ(outcome.kind, Kind::refusal);
  // Asserted, not expected, because the lines below index both replies.
  ASSERT_EQ(outcome.refusal.size(), 2u);
  EXPECT_EQ(outcome.refusal[0].state, Reply::State::accepted);
  EXPECT_EQ(outcome.refusal[1].state, Reply::State::done);
  EXPECT_EQ(outcome.refusal[1].pid, 42);
  ASSERT_EQ(outcome.refusal[1].items.size(), 2u);
  // The path comes back decoded: "\/b" in the JSON is "/b" here.
  EXPECT_EQ(outcome.refusal[1].items[1].path, "/b");
  EXPECT_EQ(outcome.refusal[1].items[1].status, Status::failed);
  EXPECT_EQ(outcome.refusal[1].items[1].message, "the request holds more than 12 values");
  // Over the path count: no items (a reply of every path could outgrow what the bus carries).
  const auto many = Intake(limits, 42).read(request("W", manyPaths(3)));
  ASSERT_EQ(many.kind, Kind::refusal);
  EXPECT_TRUE(many.refusal[1].items.empty());
  EXPECT_EQ(*many.refusal[1].message,
            "nothing was converted: the request names 3 items; one request may name at most 2");
}

TEST(Intake, AnIdIsAnsweredOnceAndTheMemoryOfIdsIsBounded) {
  IntakeLimits limits;
  // With room for two ids, taking "3" pushes out "1", so the last read of "1" counts as new.
  limits.rememberedIds = 2;
  Intake intake(limits);
  EXPECT_EQ(intake.read(request("1")).kind, Kind::request);
  EXPECT_EQ(intake.read(request("1")).kind, Kind::ignored);
  EXPECT_EQ(intake.read(request("1")).reason, "") << "a repeat is not worth a log line";
  EXPECT_EQ(intake.read(request("2")).kind, Kind::request);
  EXPECT_EQ(intake.read(request("3")).kind, Kind::request);
  EXPECT_EQ(intake.read(request("1")).kind, Kind::request) << "the oldest id was forgotten";
}

TEST(Intake, HugeHostileTextsAreCheapToRefuse) {
  // Each of these once cost the converter seconds or gigabytes; now each is one linear scan.
  Intake intake;
  const std::string hostile[] = {
      std::string(10'000'000, '['),
      request("DEEP", std::string(10'000'000, '[')),
      "[" + std::string(15 << 20, '1') + "]",
      "[" + std::string(15 << 20, '1').insert(1, ".") + "]",
      request("NUM", "[1" + std::string(100000, '0') + "]"),
  };
  for (const auto& text : hostile) {
    // Cut to 40 characters, or a failure would print megabytes of brackets or digits.
    SCOPED_TRACE(text.substr(0, 40));
    // Either a refusal or an ignored text will do, since some of these carry an id that can be
    // answered and others are no request at all.
    EXPECT_NE(intake.read(text).kind, Kind::request);
  }
}

}  // namespace
