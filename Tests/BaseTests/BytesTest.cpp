#include "CorvalinBase/Bytes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <system_error>

using namespace CorvalinBase;

TEST(ByteView, SliceStaysInsideItsWindow) {
  const ByteView all = ByteView::owning({1, 2, 3, 4, 5});
  auto middle = all.slice(1, 3);
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->copy(), (ByteBuffer{2, 3, 4}));
  EXPECT_EQ((*middle)[0], 2);  // indexed from its own start
  EXPECT_TRUE(middle->slice(3, 0));
  EXPECT_FALSE(middle->slice(3, 1));   // one past the window, though inside the buffer
  EXPECT_FALSE(middle->slice(4));
  EXPECT_FALSE(all.slice(2, SIZE_MAX));  // offset + length would wrap
  EXPECT_EQ(all.slice(5)->size(), 0u);
}

TEST(ByteView, KeepsItsBufferAlive) {
  std::optional<ByteView> tail;
  {
    const ByteView all = ByteView::owning({9, 8, 7});
    tail = all.slice(1);
  }
  EXPECT_EQ(tail->copy(), (ByteBuffer{8, 7}));
}

TEST(ByteView, EqualityComparesBytes) {
  EXPECT_EQ(ByteView::owning({1, 2}), *ByteView::owning({0, 1, 2}).slice(1));
  EXPECT_NE(ByteView::owning({1, 2}), ByteView::owning({1, 3}));
  EXPECT_EQ(ByteView(), ByteView::owning({}));
}

TEST(UUIDText, IsUpperCaseVersion4AndFresh) {
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string text = newUUIDText();
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UTF8, IllFormedSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string input;
    std::string expected;
    bool valid;
  } cases[] = {
      {"plain", "plain", true},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b", false},             // byte that never starts a sequence
      {"\xC3", "\xEF\xBF\xBD", false},                        // truncated two-byte sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},        // overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // UTF-16 surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // > U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(isValidUTF8(c.input), c.valid);
    EXPECT_EQ(decodeUTF8(c.input), c.expected);
  }
}

TEST(ReadWholeFile, ReadsToTheEndWhateverTheReportedSize) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("corvalin-bytes-" + newUUIDText());
  std::filesystem::create_directory(dir);
  const ByteBuffer content(200000, 0x5A);
  {
    std::ofstream out(dir / "f", std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }
  EXPECT_EQ(readWholeFile(dir / "f"), content);
  {
    std::ofstream out(dir / "empty", std::ios::binary);
  }
  EXPECT_TRUE(readWholeFile(dir / "empty").empty());
  // /proc reports a size of 0 for files that are not empty.
  EXPECT_FALSE(readWholeFile("/proc/self/status").empty());

  struct Case {
    std::filesystem::path path;
    int code;
    std::string text;
  } failures[] = {
      {dir / "missing", ENOENT, "open failed for " + (dir / "missing").string()},
      {dir, EINVAL, "open failed for " + dir.string() + " (not a regular file)"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.path);
    try {
      (void)readWholeFile(c.path);
      ADD_FAILURE() << "read succeeded";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.code);
      EXPECT_EQ(std::string(error.what()).rfind(c.text, 0), 0u) << error.what();
    }
  }
  std::filesystem::remove_all(dir);
}
