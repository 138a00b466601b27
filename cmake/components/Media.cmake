# Media: the converter's outside engines (FFmpeg, LibreOffice, PocketSphinx, qpdf), each run as an
# isolated child, their detection, and their tests and benchmarks.
add_library(CorvalinMedia STATIC
  Sources/CorvalinApp/EngineProcess.cpp
  Sources/CorvalinApp/Engines.cpp
  Sources/CorvalinApp/MediaEngine.cpp
  Sources/CorvalinApp/OfficeEngine.cpp
  Sources/CorvalinApp/TranscriptEngine.cpp
)
target_include_directories(CorvalinMedia PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
target_link_libraries(CorvalinMedia PUBLIC CorvalinBaseFileOps PkgConfig::GLIB
                      nlohmann_json::nlohmann_json)

if(CORVALIN_TESTS)
  add_library(MediaTestSupport STATIC Tests/MediaTests/MediaFixtures.cpp)
  target_include_directories(MediaTestSupport PUBLIC ${PROJECT_SOURCE_DIR}/Tests
                             ${PROJECT_SOURCE_DIR}/Sources)
  target_link_libraries(MediaTestSupport PUBLIC CorvalinMedia nlohmann_json::nlohmann_json
                        GTest::gtest)
endif()

corvalin_test(EngineProcess SOURCES Tests/MediaTests/EngineProcessTest.cpp
              LIBS CorvalinMedia TIMEOUT 120)
corvalin_test(MediaEngine SOURCES Tests/MediaTests/MediaEngineTest.cpp
              LIBS MediaTestSupport TIMEOUT 900)
corvalin_test(OfficeEngine SOURCES Tests/MediaTests/OfficeEngineTest.cpp
              LIBS MediaTestSupport TIMEOUT 900)
corvalin_fuzzer(MediaProbe SOURCES Fuzz/MediaProbeFuzzer.cpp LIBS CorvalinMedia)
