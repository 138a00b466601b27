# SPDX-License-Identifier: GPL-3.0-or-later
# CompoundFile: the compound file (structured storage) reader and writer.
corvalin_component(CompoundFile
  SOURCES
    Sources/CorvalinBase/CompoundFile.cpp
    Sources/CorvalinBase/CompoundFileWriter.cpp
  HEADERS
    Sources/CorvalinBase/CompoundFile.h
  LIBS CorvalinBaseFoundation PkgConfig::ICU
)

# libgsf is an independent writer for the tests (4096-byte sectors) and the benchmarks' peer;
# without it those parts are left out.
pkg_check_modules(GSF IMPORTED_TARGET libgsf-1)

corvalin_test(CompoundFile
  SOURCES
    Tests/CompoundFileTests/CompoundFileReaderTest.cpp
    Tests/CompoundFileTests/CompoundFileWriterTest.cpp
    Tests/CompoundFileTests/CompoundFileInteropTest.cpp
    Tests/CompoundFileTests/CompoundFileLargeTest.cpp
  LIBS CorvalinBaseCompoundFile nlohmann_json::nlohmann_json
  TIMEOUT 300
)
if(TARGET CompoundFileTest AND GSF_FOUND)
  target_link_libraries(CompoundFileTest PRIVATE PkgConfig::GSF)
  target_compile_definitions(CompoundFileTest PRIVATE CORVALIN_HAVE_LIBGSF=1)
endif()

corvalin_fuzzer(CompoundFile SOURCES Fuzz/CompoundFileFuzzer.cpp LIBS CorvalinBaseCompoundFile)
corvalin_fuzzer(CompoundFileRoundTrip
  SOURCES Fuzz/CompoundFileRoundTripFuzzer.cpp
  LIBS CorvalinBaseCompoundFile)

if(CORVALIN_BENCH)
  if(GSF_FOUND)
    corvalin_bench(CompoundFile
      SOURCES bench/CompoundFileBench.cpp
      LIBS CorvalinBaseCompoundFile PkgConfig::GSF)
  endif()
endif()
