// SPDX-License-Identifier: GPL-3.0-or-later
#include "CorvalinBase/Bytes.h"
#include "support/Hex.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

namespace {

using CorvalinTest::hexOf;

}  // namespace

// Python's own decoder ("replace" follows the same maximal-subpart practice) as the oracle, over
// every prefix of each multi-byte form, each followed by ASCII, by another lead byte, or by the
// end of the text, and over random bytes.
TEST(UTF8, ReplacementAgreesWithAnIndependentDecoder) {
  const std::vector<std::string> forms = {
      "\xC3\xA9",         "\xE2\x82\xAC",     "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
      "\xE0\xA0\x80",     "\xED\x9F\xBF",     "\xED\xA0\x80",     "\xF4\x90\x80\x80",
      "\xE0\x80\x80",     "\xF0\x80\x80\x80", "\xC1\xBF",         "\xF5\x80\x80\x80",
      "\xF8\x88\x80\x80", "\x80\x80",         "\xFE",             "\xFF"};
  std::vector<std::string> inputs;
  for (const std::string& form : forms) {
    for (std::size_t length = 1; length <= form.size(); ++length) {
      const std::string prefix = form.substr(0, length);
      for (const char* after : {"", "a", "\xC3", "\xE2\x82\xAC"}) inputs.push_back(prefix + after);
    }
  }
  std::uint32_t state = 2463534242u;  // xorshift32: a fixed, reproducible sequence
  for (int n = 0; n < 300; ++n) {
    std::string random;
    for (int i = 0; i < 12; ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      // Mostly bytes that take part in sequences, so that ill-formed forms are common.
      random += static_cast<char>(state % 3 ? 0x80 + state % 0x80 : state % 0x80);
    }
    inputs.push_back(random);
  }
  const auto folder = std::filesystem::temp_directory_path() / ("bytes-test-" + newUUIDText());
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "in") << [&] {
    std::string text;
    for (const std::string& input : inputs) text += hexOf(input) + "\n";
    return text;
  }();
  const std::string command =
      "/usr/bin/python3 -c 'import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    print(bytes.fromhex(line.strip()).decode(\"utf-8\", \"replace\").encode().hex())' " +
      (folder / "in").string() + " > " + (folder / "out").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(folder / "out");
  for (const std::string& input : inputs) {
    SCOPED_TRACE(hexOf(input));
    std::string expected;
    ASSERT_TRUE(std::getline(out, expected));
    const std::string decoded = decodeUTF8(input);
    EXPECT_EQ(hexOf(decoded), expected);
    EXPECT_EQ(isValidUTF8(input), decoded == input);
  }
  std::filesystem::remove_all(folder);
}

// A text longer than a 32-bit length: the helpers never hand its length to ICU. The text lies in
// untouched private pages that all read as the one zero page, so it costs no memory.
TEST(UTF8, ValidatesTextLongerThan2GiB) {
  const std::size_t length = (std::size_t{1} << 31) + (std::size_t{1} << 16);
  void* pages = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  char* text = static_cast<char*>(pages);
  const std::string_view all(text, length);
  std::memcpy(text + (std::size_t{1} << 31) + 100, "\xC3\xA9", 2);     // past 2 GiB
  std::memcpy(text + length - 4, "\xF0\x9F\x98\x80", 4);               // the last four bytes
  EXPECT_TRUE(isValidUTF8(all));
  text[length - 1] = 'x';  // the text now ends inside a four-byte sequence
  EXPECT_FALSE(isValidUTF8(all));
  // The truncated sequence is one maximal subpart: one replacement character.
  EXPECT_EQ(decodeUTF8(all.substr(length - 8)), std::string(4, '\0') + "\xEF\xBF\xBDx");
  ::munmap(pages, length);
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
