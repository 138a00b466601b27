#include "CorvalinBase/Bytes.h"

#include "CorvalinBase/FileSource.h"

#include <unicode/unistr.h>
#include <unicode/ustring.h>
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

std::string decodeUTF8(std::string_view bytes) {
  if (isValidUTF8(bytes)) return std::string(bytes);
  // ICU replaces each maximal ill-formed subsequence with U+FFFD.
  icu::UnicodeString decoded = icu::UnicodeString::fromUTF8(
      icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())));
  std::string out;
  decoded.toUTF8String(out);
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
    if (length - i > static_cast<std::size_t>(INT32_MAX)) return false;
    std::int32_t offset = 0;
    UChar32 c;
    U8_NEXT(s + i, offset, static_cast<std::int32_t>(length - i), c);
    if (c < 0) return false;
    i += static_cast<std::size_t>(offset);
  }
  return true;
}

}  // namespace CorvalinBase
