# SPDX-License-Identifier: GPL-3.0-or-later
# Engines: the outside engines (FFmpeg, LibreOffice, PocketSphinx, qpdf), their detection and the
# files they share.
target_sources(CorvalinMedia PRIVATE
  Sources/CorvalinApp/Engines/EngineFiles.cpp
  Sources/CorvalinApp/Engines/Engines.cpp
  Sources/CorvalinApp/Engines/MediaEngine.cpp
  Sources/CorvalinApp/Engines/OfficeEngine.cpp
  Sources/CorvalinApp/Engines/TranscriptEngine.cpp
)

corvalin_test(MediaEngine SOURCES Tests/MediaTests/MediaEngineTest.cpp
              LIBS MediaTestSupport TIMEOUT 900)
corvalin_test(OfficeEngine SOURCES Tests/MediaTests/OfficeEngineTest.cpp
              LIBS MediaTestSupport TIMEOUT 900)
corvalin_fuzzer(MediaProbe SOURCES Fuzz/MediaProbeFuzzer.cpp LIBS CorvalinMedia)

if(CORVALIN_TESTS)
  # What `corvalin doctor` finds of the engines. The corvalin tool is defined after this fragment;
  # the generator expression resolves it later.
  add_test(NAME Doctor COMMAND bash ${PROJECT_SOURCE_DIR}/Tests/MediaTests/DoctorTest.sh
                               $<TARGET_FILE:corvalin>)
  set_tests_properties(Doctor PROPERTIES TIMEOUT 60)
endif()
