# CompoundFile: the compound file (structured storage) reader and writer.
corvalin_component(CompoundFile
  SOURCES
    Sources/CorvalinBase/CompoundFile.cpp
    Sources/CorvalinBase/CompoundFileWriter.cpp
  LIBS CorvalinBaseFoundation PkgConfig::ICU
)

corvalin_test(CompoundFile
  SOURCES
    Tests/CompoundFileTests/CompoundFileReaderTest.cpp
    Tests/CompoundFileTests/CompoundFileWriterTest.cpp
    Tests/CompoundFileTests/CompoundFileInteropTest.cpp
  LIBS CorvalinBaseCompoundFile nlohmann_json::nlohmann_json
  TIMEOUT 300
)

corvalin_fuzzer(CompoundFile SOURCES Fuzz/CompoundFileFuzzer.cpp LIBS CorvalinBaseCompoundFile)
corvalin_fuzzer(CompoundFileRoundTrip
  SOURCES Fuzz/CompoundFileRoundTripFuzzer.cpp
  LIBS CorvalinBaseCompoundFile)

# libgsf is the in-process peer of the benchmarks; without it they are not built.
if(CORVALIN_BENCH)
  pkg_check_modules(GSF IMPORTED_TARGET libgsf-1)
  if(GSF_FOUND)
    corvalin_bench(CompoundFile
      SOURCES bench/CompoundFileBench.cpp
      LIBS CorvalinBaseCompoundFile PkgConfig::GSF)
  endif()
endif()
