# SPDX-License-Identifier: GPL-3.0-or-later
# Zip: sources, tests, fuzzers and benchmarks of this component.
# Engines: libdeflate (one-shot inflate, deflate), zlib (streaming inflate that names failures),
# ISA-L (streaming inflate, CRC-32), chosen by bench/ZipBench.cpp. The corvalin tool's `zip test`
# hashes entries with SHA256Lanes, which it reaches through the base library.
corvalin_component(Zip
  SOURCES
    Sources/CorvalinBase/ZipArchive.cpp
    Sources/CorvalinBase/ZipTree.cpp
    Sources/CorvalinBase/internal/ZipEngine.cpp
  HEADERS
    Sources/CorvalinBase/ZipArchive.h
    Sources/CorvalinBase/ZipTree.h
  LIBS CorvalinBaseFoundation PkgConfig::ICU PkgConfig::LIBDEFLATE PkgConfig::ZLIB PkgConfig::ISAL
)

corvalin_test(Zip
  SOURCES
    Tests/ZipTests/ZipArchiveTest.cpp
    Tests/ZipTests/ZipInteropTest.cpp
    Tests/ZipTests/ZipLimitsTest.cpp
    Tests/ZipTests/ZipTreeTest.cpp
  LIBS CorvalinBaseZip
)

corvalin_fuzzer(Deflate SOURCES Fuzz/DeflateFuzzer.cpp LIBS CorvalinBaseZip)
corvalin_fuzzer(ZipReader SOURCES Fuzz/ZipReaderFuzzer.cpp LIBS CorvalinBaseZip)

corvalin_bench(Zip SOURCES bench/ZipBench.cpp
  LIBS CorvalinBaseZip PkgConfig::ZLIB PkgConfig::LIBDEFLATE PkgConfig::ISAL)
if(TARGET ZipBench)
  # Times `corvalin zip test` and `create` against the other tools.
  target_compile_definitions(ZipBench PRIVATE CORVALIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
endif()
