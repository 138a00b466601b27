# SPDX-License-Identifier: GPL-3.0-or-later
# App: the converter application corvalin-app: its job engine, isolated children, safe outputs,
# the converters (pictures through libvips, PDF through cairo and poppler, archives), the bus
# listener, notifications; its tests and benchmarks.
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo cairo-pdf cairo-png)
pkg_check_modules(POPPLER REQUIRED IMPORTED_TARGET poppler-glib)

add_library(CorvalinApp STATIC
  Sources/CorvalinApp/Jobs/Converter.cpp
  Sources/CorvalinApp/Converters/BuiltIn.cpp
  Sources/CorvalinApp/Process/Isolation.cpp
  Sources/CorvalinApp/Jobs/Outputs.cpp
  Sources/CorvalinApp/Jobs/JobEngine.cpp
  Sources/CorvalinApp/Service/Listener.cpp
  Sources/CorvalinApp/Converters/Pictures.cpp
  Sources/CorvalinApp/Converters/Pdf.cpp
  Sources/CorvalinApp/Converters/Archive.cpp
  Sources/CorvalinApp/Service/Notifier.cpp
  Sources/CorvalinApp/Service/Journal.cpp
  Sources/CorvalinApp/Service/Session.cpp
  Sources/CorvalinApp/Service/Application.cpp
  Sources/CorvalinApp/Converters/MediaConverters.cpp
)
target_include_directories(CorvalinApp PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
target_link_libraries(CorvalinApp PUBLIC CorvalinBaseRequestChannelBus CorvalinBaseFileOps
                      CorvalinBaseZip CorvalinBaseFoundation CorvalinMedia CorvalinText PkgConfig::GLIB PkgConfig::VIPS PkgConfig::CAIRO PkgConfig::POPPLER
                      nlohmann_json::nlohmann_json)

add_executable(corvalin-app Sources/CorvalinApp/Service/main.cpp)
target_link_libraries(corvalin-app PRIVATE CorvalinApp)

# The Conversions window and the preferences: a program of their own, so the converter itself
# needs no display and no GTK.
if(GTK4_FOUND AND ADWAITA_FOUND)
  add_executable(corvalin-conversions Sources/CorvalinApp/Window/ConversionsWindow.cpp
                                      Sources/CorvalinApp/Window/PreferencesWindow.cpp)
  target_link_libraries(corvalin-conversions PRIVATE CorvalinMedia PkgConfig::GTK4
                        PkgConfig::ADWAITA nlohmann_json::nlohmann_json)
  install(TARGETS corvalin-conversions RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  add_dependencies(corvalin-app corvalin-conversions)
endif()
if(TARGET corvalin-palette)
  add_dependencies(corvalin-app corvalin-palette)
endif()
install(TARGETS corvalin-app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

corvalin_fuzzer(RequestIntake SOURCES Fuzz/RequestIntakeFuzzer.cpp LIBS CorvalinApp)
corvalin_fuzzer(PresetFile SOURCES Fuzz/PresetFileFuzzer.cpp LIBS CorvalinMedia)
corvalin_fuzzer(JobJournal SOURCES Fuzz/JobJournalFuzzer.cpp LIBS CorvalinApp)

if(CORVALIN_TESTS)
  add_library(AppTestSupport STATIC Tests/AppTests/Scratch.cpp)
  target_include_directories(AppTestSupport PUBLIC ${PROJECT_SOURCE_DIR}/Tests)
  target_link_libraries(AppTestSupport PUBLIC PkgConfig::GLIB)

  # The suite is its own child executable (--run-task runs its test converters).
  corvalin_test(AppIsolation SOURCES Tests/AppTests/IsolationTest.cpp
                LIBS CorvalinApp AppTestSupport TIMEOUT 180)

  # The suite is its own child executable (--print-fds, --print-env).
  corvalin_test(ChildProcess SOURCES Tests/AppTests/ChildProcessTest.cpp LIBS CorvalinApp TIMEOUT 120)

  corvalin_test(AppIntake SOURCES Tests/AppTests/IntakeTest.cpp LIBS CorvalinApp TIMEOUT 120)
  corvalin_test(AppSettings SOURCES Tests/AppTests/SettingsTest.cpp
                LIBS CorvalinApp AppTestSupport TIMEOUT 120)
  corvalin_test(AppNotifier SOURCES Tests/AppTests/NotifierTest.cpp LIBS CorvalinApp TIMEOUT 60)

  # The engine with the real converters, each task in a child of the built corvalin-app.
  corvalin_test(AppConversions SOURCES Tests/AppTests/ConversionsTest.cpp
                LIBS CorvalinApp AppTestSupport PkgConfig::ZLIB TIMEOUT 600)
  target_compile_definitions(AppConversionsTest PRIVATE CORVALIN_APP_BINARY="$<TARGET_FILE:corvalin-app>")
  add_dependencies(AppConversionsTest corvalin-app)

  # What each preference changes in the engine's work, with real children and readers.
  corvalin_test(AppSettingsEffects SOURCES Tests/AppTests/SettingsEffectsTest.cpp
                LIBS CorvalinApp AppTestSupport TIMEOUT 600)
  target_compile_definitions(AppSettingsEffectsTest PRIVATE CORVALIN_APP_BINARY="$<TARGET_FILE:corvalin-app>")
  add_dependencies(AppSettingsEffectsTest corvalin-app)
endif()

if(CORVALIN_TESTS)
  # A notification server of the tests' own, for the suites that run the converter on a bus.
  add_library(AppBusTestSupport STATIC Tests/AppTests/NotificationServer.cpp)
  target_include_directories(AppBusTestSupport PUBLIC ${PROJECT_SOURCE_DIR}/Tests)
  target_link_libraries(AppBusTestSupport PUBLIC FinderTestSupport PkgConfig::GLIB)

  # On a private bus, the converter started by activation from a service file of the test's own.
  corvalin_test(AppBus SOURCES Tests/AppTests/BusTest.cpp
                LIBS CorvalinBaseRequestChannelBus AppTestSupport AppBusTestSupport TIMEOUT 300)
  target_compile_definitions(AppBusTest PRIVATE CORVALIN_APP_BINARY="$<TARGET_FILE:corvalin-app>"
                                                CORVALIN_TOOL="$<TARGET_FILE:corvalin>")
  add_dependencies(AppBusTest corvalin-app corvalin)
endif()

if(CORVALIN_TESTS AND TARGET corvalin-conversions)
  # The Conversions window and the preferences under an X display of the suite's own, beside the
  # converter on a private bus.
  corvalin_test(ConversionsWindow SOURCES Tests/AppTests/ConversionsWindowTest.cpp
                LIBS CorvalinBaseRequestChannelBus AppTestSupport AppBusTestSupport MediaTestSupport
                TIMEOUT 600)
  target_compile_definitions(ConversionsWindowTest PRIVATE
                             CORVALIN_APP_BINARY="$<TARGET_FILE:corvalin-app>"
                             CORVALIN_TOOL="$<TARGET_FILE:corvalin>"
                             CORVALIN_CONVERSIONS_BINARY="$<TARGET_FILE:corvalin-conversions>")
  add_dependencies(ConversionsWindowTest corvalin-app corvalin corvalin-conversions)
endif()

if(CORVALIN_BENCH)
  corvalin_bench(App SOURCES bench/AppBench.cpp LIBS CorvalinApp PkgConfig::CAIRO)
  target_compile_definitions(AppBench PRIVATE CORVALIN_APP_BINARY="$<TARGET_FILE:corvalin-app>")
  add_dependencies(AppBench corvalin-app)
endif()
