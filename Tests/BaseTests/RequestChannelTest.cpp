// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinBase/RequestChannel.h"

#include <gtest/gtest.h>

using namespace CorvalinBase;
using namespace CorvalinBase::RequestChannel;

namespace {
// The id has the usual 36-character form of a UUID. NotificationNames counts on that length, while
// other tests make do with short ids such as "X".
const std::string uuid = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
}

// The expected texts are compared byte for byte, so they pin the key order, the absence of spaces
// and the writing of "/" as "\/", not only the meaning of the JSON. A change to one of these fails
// here even where decode() would still read the message.
TEST(RequestChannel, EncodesTheDocumentedForms) {
  EXPECT_EQ(encode(Request(uuid, Action::convert, {"/Users/a/b.png"}, "jpg", false)),
            R"({"version":1,"id":")" + uuid +
                R"(","action":"convert","paths":["\/Users\/a\/b.png"],"suffix":"jpg","quiet":false})");
  // A request without a suffix leaves the key out instead of writing null, although decode() reads
  // null as absent too.
  EXPECT_EQ(encode(Request(uuid, Action::palette, {"/Users/a/b.png"}, std::nullopt, false)),
            R"({"version":1,"id":")" + uuid +
                R"(","action":"palette","paths":["\/Users\/a\/b.png"],"quiet":false})");
  EXPECT_EQ(encode(Reply(uuid, Reply::State::done, 512,
                         {Item("/Users/a/b.png", Status::converted, "", {"/Users/a/b.jpg"})})),
            R"({"id":")" + uuid +
                R"(","state":"done","pid":512,"items":[{"path":"\/Users\/a\/b.png","status":"converted","message":"","outputs":["\/Users\/a\/b.jpg"]}]})");
  // An empty item list is still written as "[]", because decode() refuses a reply without "items".
  // The optional message comes last and is written only when there is one.
  EXPECT_EQ(encode(Reply("X", Reply::State::accepted, -1, {}, "m")),
            R"({"id":"X","state":"accepted","pid":-1,"items":[],"message":"m"})");
}

TEST(RequestChannel, EnumerationValues) {
  // The text on the wire is hyphenated and differs from the enumerator's name, so reading the C++
  // spelling back must fail, as the check on "notConverted" shows.
  EXPECT_EQ(jsonValue(Status::notConverted), "not-converted");
  EXPECT_EQ(jsonValue(Status::nothingToDo), "nothing-to-do");
  EXPECT_EQ(statusFromJSON("notConverted"), std::nullopt);
  EXPECT_EQ(actionFromJSON("Convert"), std::nullopt);
  // Going to text and back shows a mismatch between the two mappings without spelling the texts
  // out a second time.
  for (auto action : {Action::convert, Action::undo, Action::palette, Action::combine, Action::ping}) {
    EXPECT_EQ(actionFromJSON(jsonValue(action)), action);
  }
}

// A path that is not UTF-8 cannot be written as JSON text without being renamed.
TEST(RequestChannel, EncodingANonUTF8PathGivesTheEmptyText) {
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, but a "." follows it here, so the path is
  // ill-formed. The empty text cannot pass for a message, since decode() refuses it.
  EXPECT_EQ(encode(Request(uuid, Action::convert, {"/tmp/caf\xE9.png"}, "jpg", false)), "");
  EXPECT_EQ(encode(Item("/tmp/\xFF", Status::failed, "", {})), "");
}

TEST(RequestChannel, RoundTrips) {
  // The paths hold a space, quotes, a backslash, a two-byte letter and a line feed, which test
  // escaping in both directions. The other rows cover an empty id with no paths, and a suffix that
  // is no file extension.
  const Request requests[] = {
      Request(uuid, Action::combine, {"/a b/c.png", "/d/\"q\"\\e", "/\xC3\xA9/\n"}, "pdf", false),
      Request("", Action::ping, {}, std::nullopt, true),
      Request(uuid, Action::palette, {"/x"}, "?", false),
  };
  for (const auto& request : requests) {
    EXPECT_EQ(decode<Request>(encode(request)), request);
  }
  // 2147483647 is the largest pid that fits in 32 bits; one more is refused in
  // RejectsMalformedMessages.
  const Reply reply(uuid, Reply::State::done, 2147483647,
                    {Item("/a", Status::notConverted, "no PNG writer", {}),
                     Item("/b", Status::converted, "", {"/b.jpg", "/b2.jpg"})},
                    "done");
  EXPECT_EQ(decode<Reply>(encode(reply)), reply);
  Reply swapped = reply;
  std::swap(swapped.items[0], swapped.items[1]);
  EXPECT_NE(swapped, reply);  // item order matters
}

TEST(RequestChannel, DecodesLenientForms) {
  // Keys may come in another order, an unknown key is ignored, a null suffix reads as absent, and
  // a version other than 1 is accepted and kept.
  const auto request = decode<Request>(
      R"({"quiet":true,"paths":["/a/b"],"action":"undo","id":"X","version":7,"suffix":null,"extra":[1]})");
  ASSERT_TRUE(request);
  // The constructor takes no version, so the expected request is built first and its version set
  // afterwards.
  EXPECT_EQ(*request, [] {
    Request r("X", Action::undo, {"/a/b"}, std::nullopt, true);
    r.version = 7;
    return r;
  }());
  const auto reply = decode<Reply>(R"({"id":"X","state":"accepted","pid":-2147483648,"items":[]})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message, std::nullopt);
  EXPECT_EQ(reply->pid, INT32_MIN);
  EXPECT_EQ(decode<Item>(R"({"path":"p","status":"not-converted","message":"","outputs":[]})")->status,
            Status::notConverted);
}

TEST(RequestChannel, RejectsMalformedMessages) {
  // This well-formed request is the pattern for the rows below, which spoil it in one way or
  // another.
  const char* base = R"({"version":1,"id":"X","action":"convert","paths":["/a"],"quiet":false})";
  struct Case {
    const char* why;
    // The text is optional so that a row can pass no text at all, which must give the same answer
    // as an empty one.
    std::optional<std::string_view> text;
  } requests[] = {
      {"absent text", std::nullopt},
      {"empty text", ""},
      {"empty object", "{}"},
      {"not JSON", "{\"version\":1,"},
      {"array", "[]"},
      {"unknown action", R"({"version":1,"id":"X","action":"pong","paths":[],"quiet":false})"},
      {"action in the wrong case", R"({"version":1,"id":"X","action":"Convert","paths":[],"quiet":false})"},
      {"missing quiet", R"({"version":1,"id":"X","action":"convert","paths":[]})"},
      {"missing version", R"({"id":"X","action":"convert","paths":[],"quiet":false})"},
      {"version not an integer", R"({"version":"1","id":"X","action":"convert","paths":[],"quiet":false})"},
      {"version a fraction", R"({"version":1.5,"id":"X","action":"convert","paths":[],"quiet":false})"},
      {"quiet not a boolean", R"({"version":1,"id":"X","action":"convert","paths":[],"quiet":0})"},
      {"paths not texts", R"({"version":1,"id":"X","action":"convert","paths":[1],"quiet":false})"},
      {"suffix a number", R"({"version":1,"id":"X","action":"convert","paths":[],"suffix":1,"quiet":false})"},
      {"id null", R"({"version":1,"id":null,"action":"convert","paths":[],"quiet":false})"},
      {"invalid UTF-8", "{\"version\":1,\"id\":\"\xFF\",\"action\":\"convert\",\"paths\":[],\"quiet\":false}"},
  };
  // Without this check, a decoder that refused everything would pass the whole table.
  EXPECT_TRUE(decode<Request>(base));
  for (const auto& c : requests) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(decode<Request>(c.text), std::nullopt);
  }
  struct ReplyCase {
    const char* why;
    const char* text;
  } replies[] = {
      {"missing items", R"({"id":"X","state":"done","pid":1})"},
      {"pid above 32 bits", R"({"id":"X","state":"done","pid":2147483648,"items":[]})"},
      {"pid below 32 bits", R"({"id":"X","state":"done","pid":-2147483649,"items":[]})"},
      {"unknown state", R"({"id":"X","state":"Done","pid":1,"items":[]})"},
      {"item status not in the table", R"({"id":"X","state":"done","pid":1,"items":[{"path":"p","status":"notConverted","message":"","outputs":[]}]})"},
      {"item without outputs", R"({"id":"X","state":"done","pid":1,"items":[{"path":"p","status":"failed","message":""}]})"},
      {"message a number", R"({"id":"X","state":"done","pid":1,"items":[],"message":3})"},
  };
  for (const auto& c : replies) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(decode<Reply>(c.text), std::nullopt);
  }
}

TEST(RequestChannel, NotificationNames) {
  EXPECT_EQ(requestName(), "app.corvalin.Corvalin.request");
  EXPECT_EQ(replyName("ABC"), "app.corvalin.Corvalin.reply.ABC");
  EXPECT_EQ(replyName(uuid).size(), std::string("app.corvalin.Corvalin.reply.").size() + 36);
}
