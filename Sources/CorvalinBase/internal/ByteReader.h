// SPDX-License-Identifier: LGPL-2.1-or-later
// A bounds-checked little-endian reader over untrusted bytes, shared by the container readers.
//
// Every read first compares the wanted length with what remains; a read that does not fit returns
// nothing and leaves the position where it was. The reader borrows its bytes: they must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace CorvalinBase::internal {

inline std::uint16_t loadLE16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t loadLE32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t loadLE64(const std::uint8_t* p) noexcept {
  return static_cast<std::uint64_t>(loadLE32(p)) |
         (static_cast<std::uint64_t>(loadLE32(p + 4)) << 32);
}
inline void storeLE16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void storeLE32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void storeLE64(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  [[nodiscard]] std::size_t position() const noexcept { return pos_; }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
  [[nodiscard]] std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
  [[nodiscard]] bool atEnd() const noexcept { return pos_ == bytes_.size(); }

  // Moves to an absolute position; false (position unchanged) when it is past the end.
  bool seek(std::size_t position) noexcept {
    if (position > bytes_.size()) return false;
    pos_ = position;
    return true;
  }
  bool skip(std::size_t count) noexcept {
    if (count > remaining()) return false;
    pos_ += count;
    return true;
  }

  std::optional<std::uint8_t> u8() noexcept {
    if (remaining() < 1) return std::nullopt;
    return bytes_[pos_++];
  }
  std::optional<std::uint16_t> u16() noexcept {
    if (remaining() < 2) return std::nullopt;
    auto v = loadLE16(bytes_.data() + pos_);
    pos_ += 2;
    return v;
  }
  std::optional<std::uint32_t> u32() noexcept {
    if (remaining() < 4) return std::nullopt;
    auto v = loadLE32(bytes_.data() + pos_);
    pos_ += 4;
    return v;
  }
  std::optional<std::uint64_t> u64() noexcept {
    if (remaining() < 8) return std::nullopt;
    auto v = loadLE64(bytes_.data() + pos_);
    pos_ += 8;
    return v;
  }
  // The next count bytes, borrowed from the underlying span.
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t count) noexcept {
    if (count > remaining()) return std::nullopt;
    auto out = bytes_.subspan(pos_, count);
    pos_ += count;
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace CorvalinBase::internal
