# Zip: sources, tests, fuzzers and benchmarks of this component.
# Engines: libdeflate (one-shot inflate, deflate), zlib (streaming inflate that names failures),
# ISA-L (CRC-32), chosen by bench/ZipBench.cpp. libcrypto is for the corvalin tool's
# `zip test` (SHA-256 of each entry), which reaches its libraries through the base library.
corvalin_component(Zip
  SOURCES
    Sources/CorvalinBase/ZipArchive.cpp
    Sources/CorvalinBase/internal/ZipEngine.cpp
  LIBS CorvalinBaseFoundation PkgConfig::ICU PkgConfig::LIBDEFLATE PkgConfig::ZLIB PkgConfig::ISAL
       PkgConfig::LIBCRYPTO
)

corvalin_test(Zip
  SOURCES
    Tests/ZipTests/ZipArchiveTest.cpp
    Tests/ZipTests/ZipInteropTest.cpp
  LIBS CorvalinBaseZip
)

corvalin_fuzzer(Deflate SOURCES Fuzz/DeflateFuzzer.cpp LIBS CorvalinBaseZip)
corvalin_fuzzer(ZipReader SOURCES Fuzz/ZipReaderFuzzer.cpp LIBS CorvalinBaseZip)
