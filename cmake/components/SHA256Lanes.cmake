# SPDX-License-Identifier: GPL-3.0-or-later
# SHA256Lanes: SHA-256 of several messages at once in vector registers (AVX2, AVX-512), with
# libcrypto for single messages and for CPUs that have SHA instructions or no AVX2.
corvalin_component(SHA256Lanes
  SOURCES
    Sources/CorvalinBase/SHA256Lanes.cpp
  HEADERS
    Sources/CorvalinBase/SHA256Lanes.h
  LIBS PkgConfig::LIBCRYPTO
)

corvalin_test(SHA256Lanes SOURCES Tests/BaseTests/SHA256LanesTest.cpp
  LIBS CorvalinBaseSHA256Lanes PkgConfig::LIBCRYPTO)

corvalin_bench(SHA256Lanes SOURCES bench/SHA256LanesBench.cpp
  LIBS CorvalinBaseSHA256Lanes PkgConfig::LIBCRYPTO)
