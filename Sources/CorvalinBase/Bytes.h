// SPDX-License-Identifier: LGPL-2.1-or-later
// Byte ownership shared by every component, plus the two text helpers the whole system needs:
// UUID text and UTF-8 decoding with replacement.
//
// ByteBuffer owns its bytes. ByteView is a read-only window onto bytes owned by someone else that
// keeps the owner alive (a shared buffer, or later a mapping), so values parsed out of a buffer can
// outlive the parse. A ByteView never reaches outside its window: narrowing goes through slice(),
// which checks the bounds and returns nothing instead of a partial view.
//
// Thread safety: ByteView is immutable; copies may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CorvalinBase {

using ByteBuffer = std::vector<std::uint8_t>;

class ByteView {
 public:
  // An empty view that owns nothing.
  ByteView() = default;

  // The whole of a shared buffer.
  explicit ByteView(std::shared_ptr<const ByteBuffer> buffer);

  // Takes ownership of a buffer and views all of it.
  static ByteView owning(ByteBuffer bytes);

  // A view of [data, data + size) kept valid by owner (for example a mapping).
  ByteView(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) noexcept
      : owner_(std::move(owner)), data_(data), size_(size) {}

  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }  // NOLINT
  [[nodiscard]] std::string_view text() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }

  // Unchecked element access; index must be below size().
  std::uint8_t operator[](std::size_t index) const noexcept { return data_[index]; }

  // The sub-view [offset, offset + length), or nothing when it does not lie inside this view.
  [[nodiscard]] std::optional<ByteView> slice(std::size_t offset, std::size_t length) const noexcept;
  // The sub-view from offset to the end, or nothing when offset is past the end.
  [[nodiscard]] std::optional<ByteView> slice(std::size_t offset) const noexcept;

  // A copy of the viewed bytes.
  [[nodiscard]] ByteBuffer copy() const { return ByteBuffer(data_, data_ + size_); }

  // Views are equal when their bytes are equal, wherever they live.
  friend bool operator==(const ByteView& a, const ByteView& b) noexcept;

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The whole content of a file, read (never mapped: a mapping faults with SIGBUS when another
// process truncates the file). The file's size is only a first guess; reading goes on to the end.
// Throws std::system_error with the errno and "open failed for <path>" or "read failed for <path>";
// anything but a regular file (a folder, FIFO, socket or device) is refused at once, without
// blocking, with EINVAL and "open failed for <path> (not a regular file)".
[[nodiscard]] ByteBuffer readWholeFile(const std::filesystem::path& path);

// A new random (version 4) UUID as 36 characters: upper-case hexadecimal digits in groups of
// 8, 4, 4, 4 and 12 joined by hyphens.
[[nodiscard]] std::string newUUIDText();

// The bytes read as UTF-8, every ill-formed sequence (each maximal subpart, as ICU and Unicode's
// recommended practice have it) replaced by U+FFFD. Any length: the text is never handed to a
// 32-bit interface whole. Memory: the result, at most three times the input (every byte
// ill-formed), plus nothing else.
[[nodiscard]] std::string decodeUTF8(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string decodeUTF8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms, nothing past U+10FFFF).
// Any length; allocates nothing.
[[nodiscard]] bool isValidUTF8(std::string_view bytes) noexcept;

}  // namespace CorvalinBase
