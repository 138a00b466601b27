# SPDX-License-Identifier: GPL-3.0-or-later
# Service: corvalin-app's main, the application, the bus listener, notifications, the journal and
# the session; the suites that run the whole converter.
target_sources(CorvalinApp PRIVATE
  Sources/CorvalinApp/Service/Listener.cpp
  Sources/CorvalinApp/Service/Notifier.cpp
  Sources/CorvalinApp/Service/Journal.cpp
  Sources/CorvalinApp/Service/Session.cpp
  Sources/CorvalinApp/Service/Application.cpp
)

add_executable(corvalin-app Sources/CorvalinApp/Service/main.cpp)
target_link_libraries(corvalin-app PRIVATE CorvalinApp)
install(TARGETS corvalin-app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

corvalin_fuzzer(RequestIntake SOURCES Fuzz/RequestIntakeFuzzer.cpp LIBS CorvalinApp)
corvalin_fuzzer(JobJournal SOURCES Fuzz/JobJournalFuzzer.cpp LIBS CorvalinApp)

if(CORVALIN_TESTS)
  corvalin_test(AppIntake SOURCES Tests/AppTests/IntakeTest.cpp LIBS CorvalinApp TIMEOUT 120)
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

  # Files that reach outside themselves, through the same real dispatch.
  corvalin_test(AppHostileInputs SOURCES Tests/AppTests/HostileInputsTest.cpp
                LIBS CorvalinApp AppTestSupport TIMEOUT 900)
  target_compile_definitions(AppHostileInputsTest PRIVATE CORVALIN_APP_BINARY="$<TARGET_FILE:corvalin-app>")
  add_dependencies(AppHostileInputsTest corvalin-app)

  # Every target the menu offers, made through the tool's real dispatch on a private bus; damaged
  # and disguised documents refused.
  corvalin_test(AppMenuCoverage SOURCES Tests/AppTests/MenuCoverageTest.cpp
                LIBS AppTestSupport AppBusTestSupport nlohmann_json::nlohmann_json TIMEOUT 900)
  target_compile_definitions(AppMenuCoverageTest PRIVATE CORVALIN_APP_BINARY="$<TARGET_FILE:corvalin-app>"
                                                        CORVALIN_TOOL="$<TARGET_FILE:corvalin>")
  add_dependencies(AppMenuCoverageTest corvalin-app corvalin)

  # On a private bus, the converter started by activation from a service file of the test's own.
  corvalin_test(AppBus SOURCES Tests/AppTests/BusTest.cpp
                LIBS CorvalinBaseRequestChannelBus AppTestSupport AppBusTestSupport TIMEOUT 300)
  target_compile_definitions(AppBusTest PRIVATE CORVALIN_APP_BINARY="$<TARGET_FILE:corvalin-app>"
                                                CORVALIN_TOOL="$<TARGET_FILE:corvalin>")
  add_dependencies(AppBusTest corvalin-app corvalin)
endif()

if(CORVALIN_BENCH)
  corvalin_bench(App SOURCES bench/AppBench.cpp LIBS CorvalinApp PkgConfig::CAIRO)
  target_compile_definitions(AppBench PRIVATE CORVALIN_APP_BINARY="$<TARGET_FILE:corvalin-app>")
  add_dependencies(AppBench corvalin-app)
endif()
corvalin_bench(Confinement SOURCES bench/ConfinementBench.cpp LIBS CorvalinApp PkgConfig::SECCOMP)
if(TARGET ConfinementBench)
  target_compile_definitions(ConfinementBench PRIVATE CORVALIN_APP_BINARY="$<TARGET_FILE:corvalin-app>")
  add_dependencies(ConfinementBench corvalin-app)
endif()
corvalin_bench(Media SOURCES bench/MediaBench.cpp LIBS CorvalinApp)
if(TARGET MediaBench)
  # Its whole-converter peer runs the built corvalin-app as the job engine's child.
  target_compile_definitions(MediaBench PRIVATE CORVALIN_APP_BINARY="$<TARGET_FILE:corvalin-app>")
  add_dependencies(MediaBench corvalin-app)
endif()
