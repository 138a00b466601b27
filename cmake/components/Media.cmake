# SPDX-License-Identifier: GPL-3.0-or-later
# Media: the converter's outside engines (FFmpeg, LibreOffice, PocketSphinx, qpdf), each run as an
# isolated child, their detection, the palette's catalogue, the preferences and presets (which the
# corvalin tool shares), and their tests and benchmarks.
add_library(CorvalinMedia STATIC
  Sources/CorvalinApp/Process/ChildProcess.cpp
  Sources/CorvalinApp/Process/EngineProcess.cpp
  Sources/CorvalinApp/Engines/Engines.cpp
  Sources/CorvalinApp/Engines/MediaEngine.cpp
  Sources/CorvalinApp/Engines/OfficeEngine.cpp
  Sources/CorvalinApp/Engines/TranscriptEngine.cpp
  Sources/CorvalinApp/Palette/PaletteCatalogue.cpp
  Sources/CorvalinApp/Jobs/Settings.cpp
  Sources/CorvalinApp/Jobs/Presets.cpp
)
target_include_directories(CorvalinMedia PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
target_link_libraries(CorvalinMedia PUBLIC CorvalinBaseFileOps CorvalinBaseFoundation
                      CorvalinText PkgConfig::GLIB nlohmann_json::nlohmann_json)

# The "Other Format…" / "Explain First…" window: its own program, so the converter itself needs no
# display and no GTK.
include(GNUInstallDirs)
pkg_check_modules(GTK4 IMPORTED_TARGET gtk4)
pkg_check_modules(ADWAITA IMPORTED_TARGET libadwaita-1)
if(GTK4_FOUND AND ADWAITA_FOUND)
  add_executable(corvalin-palette Sources/CorvalinApp/Palette/PaletteWindow.cpp
                                  Sources/CorvalinApp/Window/PreferencesWindow.cpp)
  target_link_libraries(corvalin-palette PRIVATE CorvalinMedia PkgConfig::GTK4 PkgConfig::ADWAITA
                        nlohmann_json::nlohmann_json)
  install(TARGETS corvalin-palette RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(CORVALIN_TESTS)
  add_library(MediaTestSupport STATIC Tests/MediaTests/MediaFixtures.cpp
              Tests/MediaTests/VirtualDisplay.cpp)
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
if(TARGET corvalin-palette AND CORVALIN_TESTS)
  corvalin_test(Palette SOURCES Tests/MediaTests/PaletteTest.cpp LIBS MediaTestSupport TIMEOUT 300)
  target_compile_definitions(PaletteTest PRIVATE
                             CORVALIN_PALETTE_BINARY="$<TARGET_FILE:corvalin-palette>")
  add_dependencies(PaletteTest corvalin-palette)
endif()
if(TARGET corvalin-palette AND CORVALIN_TESTS)
  # The converter on a private bus with an X display of the suite's own: request → window → pick →
  # output, and what the notification says. corvalin-app and corvalin are defined after this
  # fragment; the generator expressions resolve them later.
  corvalin_test(MediaBus SOURCES Tests/MediaTests/MediaBusTest.cpp
                LIBS MediaTestSupport AppBusTestSupport TIMEOUT 600)
  target_compile_definitions(MediaBusTest PRIVATE CORVALIN_APP_BINARY="$<TARGET_FILE:corvalin-app>"
                                                  CORVALIN_TOOL="$<TARGET_FILE:corvalin>")
  add_dependencies(MediaBusTest corvalin-app corvalin corvalin-palette)
endif()
corvalin_fuzzer(MediaProbe SOURCES Fuzz/MediaProbeFuzzer.cpp LIBS CorvalinMedia)

if(CORVALIN_TESTS)
  # The corvalin tool is defined after this fragment; the generator expression resolves it later.
  add_test(NAME Doctor COMMAND bash ${PROJECT_SOURCE_DIR}/Tests/MediaTests/DoctorTest.sh
                               $<TARGET_FILE:corvalin>)
  set_tests_properties(Doctor PROPERTIES TIMEOUT 60)
endif()

corvalin_bench(Media SOURCES bench/MediaBench.cpp LIBS CorvalinApp)
if(TARGET MediaBench)
  # Its whole-converter peer runs the built corvalin-app as the job engine's child.
  target_compile_definitions(MediaBench PRIVATE CORVALIN_APP_BINARY="$<TARGET_FILE:corvalin-app>")
  add_dependencies(MediaBench corvalin-app)
endif()
