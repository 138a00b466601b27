// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CorvalinBase/Bytes.h"

#include "CorvalinBase/FileSource.h"

#include <unicode/utf8.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace CorvalinBase {

ByteView::ByteView(std::shared_ptr<const ByteBuffer> buffer)
    : data_(buffer ? buffer->data() : nullptr), size_(buffer ? buffer->size() : 0) {
  owner_ = std::move(buffer);
}

ByteView ByteView::owning(ByteBuffer bytes) {
  return ByteView(std::make_shared<const ByteBuffer>(std::move(bytes)));
}

std::optional<ByteView> ByteView::slice(std::size_t offset, std::size_t length) const noexcept {
  if (offset > size_ || length > size_ - offset) return std::nullopt;
  return ByteView(owner_, data_ + offset, length);
}

std::optional<ByteView> ByteView::slice(std::size_t offset) const noexcept {
  if (offset > size_) return std::nullopt;
  return ByteView(owner_, data_ + offset, size_ - offset);
}

bool operator==(const ByteView& a, const ByteView& b) noexcept {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

ByteBuffer readWholeFile(const std::filesystem::path& path) {
  const FileHandle file = FileHandle::openRegular(path);
  ByteBuffer bytes;
  struct stat info {};
  // One byte past the reported size, so the end is seen without growing the buffer.
  const bool sized = ::fstat(file.get(), &info) == 0 && info.st_size > 0;
  bytes.resize(sized ? static_cast<std::size_t>(info.st_size) + 1 : 65536);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    const std::size_t got =
        file.read({bytes.data() + filled, bytes.size() - filled}, path.string());
    if (got == 0) break;
    filled += got;
  }
  bytes.resize(filled);
  return bytes;
}

std::string newUUIDText() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_upper(uuid, text);
  return std::string(text, 36);
}

namespace {

// The longest well-formed UTF-8 sequence. ICU's macros count in 32 bits, so they are only ever
// shown the few bytes one character can take, never the whole text.
constexpr std::size_t longestSequence = 4;

// Where the next character starts and what it is (negative for an ill-formed sequence, which
// then spans ICU's maximal subpart: every byte a valid sequence could begin with).
std::size_t nextCharacter(const std::uint8_t* s, std::size_t length, std::size_t i, UChar32& c) {
  const auto window =
      static_cast<std::int32_t>(length - i < longestSequence ? length - i : longestSequence);
  std::int32_t offset = 0;
  U8_NEXT(s + i, offset, window, c);
  return i + static_cast<std::size_t>(offset);
}

}  // namespace

std::string decodeUTF8(std::string_view bytes) {
  if (isValidUTF8(bytes)) return std::string(bytes);
  static constexpr char replacement[] = "\xEF\xBF\xBD";  // U+FFFD
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t length = bytes.size();
  std::string out;
  out.reserve(length + length / 8);
  std::size_t i = 0;
  while (i < length) {
    const std::size_t start = i;
    while (i < length && s[i] < 0x80) ++i;
    out.append(bytes.data() + start, i - start);
    if (i == length) break;
    UChar32 c;
    const std::size_t next = nextCharacter(s, length, i, c);
    if (c < 0) {
      out.append(replacement, 3);
    } else {
      out.append(bytes.data() + i, next - i);
    }
    i = next;
  }
  return out;
}

std::string decodeUTF8(std::span<const std::uint8_t> bytes) {
  return decodeUTF8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool isValidUTF8(std::string_view bytes) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t length = bytes.size();
  std::size_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {  // ASCII fast path
      ++i;
      continue;
    }
    UChar32 c;
    i = nextCharacter(s, length, i, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace CorvalinBase
