// SPDX-License-Identifier: LGPL-2.1-or-later
// The lanes' bookkeeping (pieces cut into whole blocks, the bytes short of a block, padding) is
// shared by every engine; an engine only advances the chaining values of chosen lanes by a number
// of whole blocks. A lone lane, and every lane of the libcrypto engine, goes through libcrypto's
// block function, which uses the CPU's SHA instructions or its best single-message code.
//
// The low-level SHA256_CTX interface is the only public way to run libcrypto's block function
// from chaining values of our own; EVP keeps them out of reach.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "CorvalinBase/SHA256Lanes.h"

// GCC 12 reports the deliberately undefined vectors inside its own AVX-512 intrinsics
// (_mm512_undefined_epi32) as maybe uninitialised wherever they are inlined; the warning points
// into the compiler's header, so it is silenced for this file before that header is read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace CorvalinBase {
namespace {

constexpr std::size_t blockSize = 64;

constexpr std::array<std::uint32_t, 8> initial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

alignas(64) constexpr std::uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Advances one message's chaining values by blocks whole blocks with libcrypto.
void hashOne(std::uint32_t (&words)[8], const std::uint8_t* data, std::size_t blocks) {
  SHA256_CTX context;
  SHA256_Init(&context);
  std::copy(std::begin(words), std::end(words), context.h);
  // With no buffered bytes and whole blocks, the update runs the block function over them all
  // and buffers nothing.
  SHA256_Update(&context, data, blocks * blockSize);
  std::copy(std::begin(context.h), std::end(context.h), std::begin(words));
}

#if defined(__x86_64__)

// MARK: AVX2, eight lanes

#define CORVALIN_AVX2 __attribute__((target("avx2")))

CORVALIN_AVX2 inline __m256i ror8(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}

// Rows in: eight lanes' words 0-7 (or 8-15). Rows out: one word of all eight lanes each.
CORVALIN_AVX2 inline void transpose8(__m256i (&r)[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// The sixteen message words of eight lanes' blocks at offset, one word of all eight lanes each,
// in the byte order the rounds use.
CORVALIN_AVX2 inline void messageWords8(const std::uint8_t* const* from, std::size_t offset,
                                        __m256i (&w)[16]) {
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2,
                                        1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  for (int half = 0; half < 2; ++half) {
    __m256i r[8];
    for (int lane = 0; lane < 8; ++lane) {
      r[lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from[lane] + offset + 32 * half));
    }
    transpose8(r);
    for (int i = 0; i < 8; ++i) w[8 * half + i] = _mm256_shuffle_epi8(r[i], swap);
  }
}

// Advances the lanes set in mask by blocks whole blocks each, read from from[lane]; every pointer
// must be readable for that many blocks (the caller points idle lanes at a busy lane's bytes) and
// the chaining values of lanes outside mask stay as they were.
CORVALIN_AVX2 void hashEight(std::uint32_t* state, const std::uint8_t* const* from,
                             unsigned mask, std::size_t blocks) {
  __m256i s[8];
  for (int w = 0; w < 8; ++w) s[w] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 8 * w));
  for (std::size_t b = 0; b < blocks; ++b) {
    __m256i w[16];
    messageWords8(from, b * blockSize, w);
    __m256i a = s[0], bb = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#pragma GCC unroll 64
    for (int t = 0; t < 64; ++t) {
      __m256i x;
      if (t < 16) {
        x = w[t];
      } else {
        const __m256i w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
        const __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(ror8(w15, 7), ror8(w15, 18)),
                                            _mm256_srli_epi32(w15, 3));
        const __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(ror8(w2, 17), ror8(w2, 19)),
                                            _mm256_srli_epi32(w2, 10));
        x = _mm256_add_epi32(_mm256_add_epi32(w[t & 15], s0),
                             _mm256_add_epi32(w[(t - 7) & 15], s1));
        w[t & 15] = x;
      }
      const __m256i sum1 = _mm256_xor_si256(_mm256_xor_si256(ror8(e, 6), ror8(e, 11)), ror8(e, 25));
      const __m256i choice = _mm256_xor_si256(_mm256_and_si256(e, f), _mm256_andnot_si256(e, g));
      const __m256i t1 = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_add_epi32(h, sum1), _mm256_add_epi32(choice, x)),
          _mm256_set1_epi32(static_cast<int>(roundConstants[t])));
      const __m256i sum0 = _mm256_xor_si256(_mm256_xor_si256(ror8(a, 2), ror8(a, 13)), ror8(a, 22));
      const __m256i majority =
          _mm256_or_si256(_mm256_and_si256(a, bb), _mm256_and_si256(c, _mm256_or_si256(a, bb)));
      h = g;
      g = f;
      f = e;
      e = _mm256_add_epi32(d, t1);
      d = c;
      c = bb;
      bb = a;
      a = _mm256_add_epi32(t1, _mm256_add_epi32(sum0, majority));
    }
    s[0] = _mm256_add_epi32(s[0], a);
    s[1] = _mm256_add_epi32(s[1], bb);
    s[2] = _mm256_add_epi32(s[2], c);
    s[3] = _mm256_add_epi32(s[3], d);
    s[4] = _mm256_add_epi32(s[4], e);
    s[5] = _mm256_add_epi32(s[5], f);
    s[6] = _mm256_add_epi32(s[6], g);
    s[7] = _mm256_add_epi32(s[7], h);
  }
  const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i keep = _mm256_cmpeq_epi32(
      _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(mask)), bits), bits);
  for (int w = 0; w < 8; ++w) {
    auto* to = reinterpret_cast<__m256i*>(state + 8 * w);
    _mm256_storeu_si256(to, _mm256_blendv_epi8(_mm256_loadu_si256(to), s[w], keep));
  }
}

// MARK: AVX-512, sixteen lanes

// Both sixteen-lane kernels: every CPU with AVX-512BW also has AVX-512VL.
#define CORVALIN_AVX512 __attribute__((target("avx2,avx512f,avx512vl,avx512bw")))

// The round operations on sixteen lanes in one 512-bit register, and (below) in two 256-bit
// halves, so that one compression function serves both.
CORVALIN_AVX512 inline __m512i add(__m512i x, __m512i y) { return _mm512_add_epi32(x, y); }
template <int bits>
CORVALIN_AVX512 inline __m512i ror(__m512i x) {
  return _mm512_ror_epi32(x, bits);
}
template <int bits>
CORVALIN_AVX512 inline __m512i shr(__m512i x) {
  return _mm512_srli_epi32(x, bits);
}
template <int table>
CORVALIN_AVX512 inline __m512i logic(__m512i x, __m512i y, __m512i z) {
  return _mm512_ternarylogic_epi32(x, y, z, table);
}
CORVALIN_AVX512 inline __m512i broadcast(__m512i, std::uint32_t word) {
  return _mm512_set1_epi32(static_cast<int>(word));
}

struct Halves {
  __m256i v[2];
};

CORVALIN_AVX512 inline Halves add(const Halves& x, const Halves& y) {
  return {{_mm256_add_epi32(x.v[0], y.v[0]), _mm256_add_epi32(x.v[1], y.v[1])}};
}
template <int bits>
CORVALIN_AVX512 inline Halves ror(const Halves& x) {
  return {{_mm256_ror_epi32(x.v[0], bits), _mm256_ror_epi32(x.v[1], bits)}};
}
template <int bits>
CORVALIN_AVX512 inline Halves shr(const Halves& x) {
  return {{_mm256_srli_epi32(x.v[0], bits), _mm256_srli_epi32(x.v[1], bits)}};
}
template <int table>
CORVALIN_AVX512 inline Halves logic(const Halves& x, const Halves& y, const Halves& z) {
  return {{_mm256_ternarylogic_epi32(x.v[0], y.v[0], z.v[0], table),
           _mm256_ternarylogic_epi32(x.v[1], y.v[1], z.v[1], table)}};
}
CORVALIN_AVX512 inline Halves broadcast(const Halves&, std::uint32_t word) {
  const __m256i all = _mm256_set1_epi32(static_cast<int>(word));
  return {{all, all}};
}

// One block's 64 rounds from its message words w (in lane order, big-endian already swapped),
// added into the chaining values s.
template <class V>
CORVALIN_AVX512 inline void compress(V (&s)[8], V (&w)[16]) {
  V a = s[0], bb = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#pragma GCC unroll 64
  for (int t = 0; t < 64; ++t) {
    V x;
    if (t < 16) {
      x = w[t];
    } else {
      const V w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
      const V s0 = logic<0x96>(ror<7>(w15), ror<18>(w15), shr<3>(w15));
      const V s1 = logic<0x96>(ror<17>(w2), ror<19>(w2), shr<10>(w2));
      x = add(add(w[t & 15], s0), add(w[(t - 7) & 15], s1));
      w[t & 15] = x;
    }
    const V sum1 = logic<0x96>(ror<6>(e), ror<11>(e), ror<25>(e));
    const V choice = logic<0xCA>(e, f, g);
    const V t1 = add(add(add(h, sum1), add(choice, x)), broadcast(x, roundConstants[t]));
    const V sum0 = logic<0x96>(ror<2>(a), ror<13>(a), ror<22>(a));
    const V majority = logic<0xE8>(a, bb, c);
    h = g;
    g = f;
    f = e;
    e = add(d, t1);
    d = c;
    c = bb;
    bb = a;
    a = add(t1, add(sum0, majority));
  }
  s[0] = add(s[0], a);
  s[1] = add(s[1], bb);
  s[2] = add(s[2], c);
  s[3] = add(s[3], d);
  s[4] = add(s[4], e);
  s[5] = add(s[5], f);
  s[6] = add(s[6], g);
  s[7] = add(s[7], h);
}

// Rows in: sixteen lanes' blocks (one lane's sixteen words each). Rows out: one word of all
// sixteen lanes each.
CORVALIN_AVX512 inline void transpose16(__m512i (&r)[16]) {
  __m512i u[4][4];  // u[group][m]: in 128-bit chunk k, word 4k+m of lanes 4*group to 4*group+3
  for (int group = 0; group < 4; ++group) {
    const __m512i* q = r + 4 * group;
    const __m512i t0 = _mm512_unpacklo_epi32(q[0], q[1]), t1 = _mm512_unpackhi_epi32(q[0], q[1]);
    const __m512i t2 = _mm512_unpacklo_epi32(q[2], q[3]), t3 = _mm512_unpackhi_epi32(q[2], q[3]);
    u[group][0] = _mm512_unpacklo_epi64(t0, t2);
    u[group][1] = _mm512_unpackhi_epi64(t0, t2);
    u[group][2] = _mm512_unpacklo_epi64(t1, t3);
    u[group][3] = _mm512_unpackhi_epi64(t1, t3);
  }
  for (int m = 0; m < 4; ++m) {
    const __m512i v0 = _mm512_shuffle_i32x4(u[0][m], u[1][m], 0x44);
    const __m512i v1 = _mm512_shuffle_i32x4(u[0][m], u[1][m], 0xEE);
    const __m512i v2 = _mm512_shuffle_i32x4(u[2][m], u[3][m], 0x44);
    const __m512i v3 = _mm512_shuffle_i32x4(u[2][m], u[3][m], 0xEE);
    r[m] = _mm512_shuffle_i32x4(v0, v2, 0x88);
    r[4 + m] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
    r[8 + m] = _mm512_shuffle_i32x4(v1, v3, 0x88);
    r[12 + m] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
  }
}

// As hashEight, for sixteen lanes.
CORVALIN_AVX512 void hashSixteen(std::uint32_t* state, const std::uint8_t* const* from,
                                 unsigned mask, std::size_t blocks) {
  const __m512i swap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  __m512i s[8];
  for (int w = 0; w < 8; ++w) s[w] = _mm512_loadu_si512(state + 16 * w);
  for (std::size_t b = 0; b < blocks; ++b) {
    __m512i w[16];
    for (int lane = 0; lane < 16; ++lane) w[lane] = _mm512_loadu_si512(from[lane] + b * blockSize);
    transpose16(w);
    for (int i = 0; i < 16; ++i) w[i] = _mm512_shuffle_epi8(w[i], swap);
    compress(s, w);
  }
  for (int w = 0; w < 8; ++w) {
    _mm512_mask_storeu_epi32(state + 16 * w, static_cast<__mmask16>(mask), s[w]);
  }
}

// MARK: AVX-512VL, sixteen lanes in 256-bit halves

// Sixteen lanes as two groups of eight, each in 256-bit registers, with AVX-512's rotate and
// three-way logic. On CPUs that lower their clock while 512-bit instructions run (and for about
// two milliseconds after), the code running between hashes (the inflating that feeds them) slows
// by a fifth; 256-bit instructions leave the clock alone, and the two independent groups keep as
// many instructions in flight as one 512-bit group. Otherwise as hashSixteen.
CORVALIN_AVX512 void hashSixteenInHalves(std::uint32_t* state, const std::uint8_t* const* from,
                                         unsigned mask, std::size_t blocks) {
  Halves s[8];
  for (int w = 0; w < 8; ++w) {
    for (int k = 0; k < 2; ++k) {
      s[w].v[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 16 * w + 8 * k));
    }
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    Halves w[16];
    for (int k = 0; k < 2; ++k) {
      __m256i words[16];
      messageWords8(from + 8 * k, b * blockSize, words);
      for (int i = 0; i < 16; ++i) w[i].v[k] = words[i];
    }
    compress(s, w);
  }
  for (int w = 0; w < 8; ++w) {
    for (int k = 0; k < 2; ++k) {
      _mm256_mask_storeu_epi32(state + 16 * w + 8 * k, static_cast<__mmask8>(mask >> (8 * k)),
                               s[w].v[k]);
    }
  }
}

#endif  // __x86_64__

// The fewest busy lanes worth a vector pass; fewer go through libcrypto one by one
// (bench/SHA256LanesBench.cpp measures both).
std::size_t fewestForVectors(SHA256Lanes::Engine engine) {
  switch (engine) {
    case SHA256Lanes::Engine::avx512:
    case SHA256Lanes::Engine::avx512vl:
      return 4;
    case SHA256Lanes::Engine::avx2:
      return 3;
    case SHA256Lanes::Engine::libcrypto:
      break;
  }
  return SIZE_MAX;
}

[[noreturn]] void badLane() { throw std::out_of_range("SHA-256 lane"); }
[[noreturn]] void idleLane() { throw std::logic_error("SHA-256 lane not started"); }

}  // namespace

bool SHA256Lanes::supported(Engine engine) noexcept {
  switch (engine) {
    case Engine::libcrypto:
      return true;
#if defined(__x86_64__)
    case Engine::avx2:
      return __builtin_cpu_supports("avx2");
    case Engine::avx512:
    case Engine::avx512vl:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
#else
    case Engine::avx2:
    case Engine::avx512:
    case Engine::avx512vl:
      return false;
#endif
  }
  return false;
}

SHA256Lanes::Engine SHA256Lanes::best() noexcept {
#if defined(__x86_64__)
  // SHA instructions (CPUID leaf 7, EBX bit 29), asked of the CPU itself: not every compiler's
  // __builtin_cpu_supports knows them.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & (1u << 29)) != 0) {
    return Engine::libcrypto;
  }
#endif
  if (supported(Engine::avx512vl)) return Engine::avx512vl;
  if (supported(Engine::avx512)) return Engine::avx512;
  if (supported(Engine::avx2)) return Engine::avx2;
  return Engine::libcrypto;
}

std::size_t SHA256Lanes::lanesOf(Engine engine) noexcept {
  return engine == Engine::avx512 || engine == Engine::avx512vl ? 16 : 8;
}

SHA256Lanes::SHA256Lanes(Engine engine)
    : engine_(engine),
      lanes_(lanesOf(engine)),
      state_(8 * lanes_),
      pending_(lanes_),
      length_(lanes_),
      busy_(lanes_) {
  if (!supported(engine)) throw std::invalid_argument("SHA-256 engine unsupported on this CPU");
}

void SHA256Lanes::checkLane(std::size_t lane) const {
  if (lane >= lanes_) badLane();
}

bool SHA256Lanes::busy(std::size_t lane) const {
  checkLane(lane);
  return busy_[lane];
}

void SHA256Lanes::start(std::size_t lane) {
  checkLane(lane);
  for (std::size_t w = 0; w < 8; ++w) state_[w * lanes_ + lane] = initial[w];
  length_[lane] = 0;
  busy_[lane] = true;
}

void SHA256Lanes::update(std::size_t lane, std::span<const std::uint8_t> piece) {
  checkLane(lane);
  std::array<std::span<const std::uint8_t>, 16> pieces{};
  pieces[lane] = piece;
  update(std::span(pieces).first(lane + 1));
}

void SHA256Lanes::update(std::span<const std::span<const std::uint8_t>> pieces) {
  if (pieces.size() > lanes_) badLane();
  for (std::size_t lane = 0; lane < pieces.size(); ++lane) {
    if (!pieces[lane].empty() && !busy_[lane]) idleLane();
  }
  std::array<const std::uint8_t*, 16> from{};
  std::array<std::size_t, 16> blocks{};
  std::array<std::span<const std::uint8_t>, 16> rest{};
  // A lane holding part of a block completes it first, all such lanes in one pass.
  bool anyHead = false;
  for (std::size_t lane = 0; lane < pieces.size(); ++lane) {
    std::span<const std::uint8_t> piece = pieces[lane];
    const std::size_t held = length_[lane] % blockSize;
    length_[lane] += piece.size();
    if (held != 0 && !piece.empty()) {
      const std::size_t take = std::min(blockSize - held, piece.size());
      std::memcpy(pending_[lane].data() + held, piece.data(), take);
      piece = piece.subspan(take);
      if (held + take == blockSize) {
        from[lane] = pending_[lane].data();
        blocks[lane] = 1;
        anyHead = true;
      }
    }
    rest[lane] = piece;
  }
  if (anyHead) hashBlocks(std::span(from).first(lanes_), std::span(blocks).first(lanes_));
  for (std::size_t lane = 0; lane < pieces.size(); ++lane) {
    const std::span<const std::uint8_t> piece = rest[lane];
    from[lane] = piece.data();
    blocks[lane] = piece.size() / blockSize;
    const std::size_t tail = piece.size() % blockSize;
    if (tail != 0) std::memcpy(pending_[lane].data(), piece.data() + piece.size() - tail, tail);
  }
  for (std::size_t lane = pieces.size(); lane < lanes_; ++lane) blocks[lane] = 0;
  hashBlocks(std::span(from).first(lanes_), std::span(blocks).first(lanes_));
}

void SHA256Lanes::hashBlocks(std::span<const std::uint8_t* const> from,
                             std::span<const std::size_t> blocks) {
  std::array<const std::uint8_t*, 16> at{};
  std::array<std::size_t, 16> left{};
  std::copy(from.begin(), from.end(), at.begin());
  std::copy(blocks.begin(), blocks.end(), left.begin());
  for (;;) {
    std::size_t busyLanes = 0, fewest = SIZE_MAX, some = 0;
    for (std::size_t lane = 0; lane < lanes_; ++lane) {
      if (left[lane] == 0) continue;
      ++busyLanes;
      fewest = std::min(fewest, left[lane]);
      some = lane;
    }
    if (busyLanes == 0) return;
    if (busyLanes < fewestForVectors(engine_)) {
      for (std::size_t lane = 0; lane < lanes_; ++lane) {
        if (left[lane] == 0) continue;
        std::uint32_t words[8];
        for (std::size_t w = 0; w < 8; ++w) words[w] = state_[w * lanes_ + lane];
        hashOne(words, at[lane], left[lane]);
        for (std::size_t w = 0; w < 8; ++w) state_[w * lanes_ + lane] = words[w];
      }
      return;
    }
    // Idle lanes read a busy lane's bytes, and their results are dropped.
    unsigned mask = 0;
    std::array<const std::uint8_t*, 16> read{};
    for (std::size_t lane = 0; lane < lanes_; ++lane) {
      if (left[lane] != 0) mask |= 1u << lane;
      read[lane] = left[lane] != 0 ? at[lane] : at[some];
    }
#if defined(__x86_64__)
    if (engine_ == Engine::avx512vl) {
      hashSixteenInHalves(state_.data(), read.data(), mask, fewest);
    } else if (engine_ == Engine::avx512) {
      hashSixteen(state_.data(), read.data(), mask, fewest);
    } else {
      hashEight(state_.data(), read.data(), mask, fewest);
    }
#endif
    for (std::size_t lane = 0; lane < lanes_; ++lane) {
      if (left[lane] == 0) continue;
      at[lane] += fewest * blockSize;
      left[lane] -= fewest;
    }
  }
}

SHA256Lanes::Digest SHA256Lanes::finish(std::size_t lane) {
  checkLane(lane);
  if (!busy_[lane]) idleLane();
  const std::size_t held = length_[lane] % blockSize;
  std::uint8_t last[2 * blockSize] = {};
  std::memcpy(last, pending_[lane].data(), held);
  last[held] = 0x80;
  const std::size_t blocks = held + 1 + 8 <= blockSize ? 1 : 2;
  const std::uint64_t bits = length_[lane] * 8;
  for (int i = 0; i < 8; ++i) {
    last[blocks * blockSize - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  std::uint32_t words[8];
  for (std::size_t w = 0; w < 8; ++w) words[w] = state_[w * lanes_ + lane];
  hashOne(words, last, blocks);
  busy_[lane] = false;
  Digest digest;
  for (std::size_t w = 0; w < 8; ++w) {
    for (int i = 0; i < 4; ++i) digest[4 * w + i] = static_cast<std::uint8_t>(words[w] >> (24 - 8 * i));
  }
  return digest;
}

}  // namespace CorvalinBase
