// SPDX-License-Identifier: LGPL-2.1-or-later
// SHA-256 (FIPS 180-4) of several independent messages at once: each message occupies a lane, and
// one vector instruction advances the same step of every lane. A CPU without SHA instructions
// hashes one message at about the speed of its integer unit; eight lanes in AVX2 registers, or
// sixteen in AVX-512 registers, hash several times as many bytes per second between them.
//
// Lanes are independent: a lane starts a message, is fed it in pieces of any length (zero
// included, in any rhythm), and finishes it while the other lanes carry on; a finished lane takes
// the next message with start(). The digests are exactly SHA-256's, whatever the engine and however
// the messages were cut into pieces.
//
// Speed: bytes are hashed side by side only when several lanes have whole 64-byte blocks in the
// same update() call. A caller feeding every busy lane pieces of equal length gets the full width;
// a lone busy lane is hashed by libcrypto's single-message code, so it never runs slower than
// libcrypto. Bytes short of a whole block wait in the lane (at most 63) until the next piece or
// finish().
//
// Engines: best() picks, by what the running CPU supports, AVX-512VL (16 lanes in 256-bit
// registers), AVX-512 (16 lanes in 512-bit registers) or AVX2 (8 lanes), and libcrypto (8 lanes
// hashed one after another) on a CPU with SHA instructions, which hashes one message faster than
// vectors hash several, or on one without AVX2. AVX-512VL comes first although 512-bit registers
// hash about a third faster on their own: many CPUs lower their clock while 512-bit instructions
// run and for a while after, which slows whatever the thread does between updates (the inflating
// that produces the pieces) by about a fifth, and that work is most of a caller's time.
//
// Memory: a few hundred bytes per lane, no allocation after construction; pieces are read during
// the call only. Thread safety: an object is used by one thread at a time; separate objects are
// independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace CorvalinBase {

class SHA256Lanes {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  enum class Engine { libcrypto, avx2, avx512, avx512vl };

  // The engine best suited to the running CPU (see above). Never fails.
  [[nodiscard]] static Engine best() noexcept;
  // Whether the running CPU (and the build) can use engine. libcrypto always can.
  [[nodiscard]] static bool supported(Engine engine) noexcept;
  // How many lanes engine has: 16 for avx512 and avx512vl, 8 for the others.
  [[nodiscard]] static std::size_t lanesOf(Engine engine) noexcept;

  // Every lane idle. Throws std::invalid_argument("SHA-256 engine unsupported on this CPU") when
  // supported(engine) is false.
  explicit SHA256Lanes(Engine engine = best());

  [[nodiscard]] Engine engine() const noexcept { return engine_; }
  [[nodiscard]] std::size_t lanes() const noexcept { return lanes_; }
  // Whether lane holds a message begun with start() and not yet finished.
  [[nodiscard]] bool busy(std::size_t lane) const;

  // Begins a new, empty message in lane, dropping whatever the lane held.
  // Throws std::out_of_range("SHA-256 lane") when lane >= lanes().
  void start(std::size_t lane);

  // Appends pieces[i] to the message in lane i, for every i below pieces.size(); an empty piece
  // leaves its lane as it was (idle lanes take only empty pieces). Returns when every byte has
  // been hashed or kept in its lane. Throws std::out_of_range("SHA-256 lane") when pieces.size()
  // exceeds lanes(), and std::logic_error("SHA-256 lane not started") for bytes given to an idle
  // lane; either way before any lane changes.
  void update(std::span<const std::span<const std::uint8_t>> pieces);
  // update() with bytes for one lane only.
  void update(std::size_t lane, std::span<const std::uint8_t> piece);

  // The SHA-256 of everything lane was fed since start(); the lane becomes idle.
  // Throws std::out_of_range("SHA-256 lane") for a lane past the end and
  // std::logic_error("SHA-256 lane not started") for an idle one.
  [[nodiscard]] Digest finish(std::size_t lane);

 private:
  void checkLane(std::size_t lane) const;
  void hashBlocks(std::span<const std::uint8_t* const> from, std::span<const std::size_t> blocks);

  Engine engine_;
  std::size_t lanes_;
  // Chaining values word-major: state_[w * lanes_ + lane] is word w of that lane, the layout the
  // vector engines load directly.
  std::vector<std::uint32_t> state_;
  std::vector<std::array<std::uint8_t, 64>> pending_;  // bytes short of a whole block
  std::vector<std::uint64_t> length_;                  // bytes fed since start()
  std::vector<bool> busy_;
};

}  // namespace CorvalinBase
