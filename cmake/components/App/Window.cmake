# SPDX-License-Identifier: GPL-3.0-or-later
# Window: the Conversions window and the preferences, the program corvalin-conversions.
if(GTK4_FOUND AND ADWAITA_FOUND)
  add_executable(corvalin-conversions Sources/CorvalinApp/Window/ConversionsWindow.cpp
                                      Sources/CorvalinApp/Window/PreferencesWindow.cpp)
  target_link_libraries(corvalin-conversions PRIVATE CorvalinMedia PkgConfig::GTK4
                        PkgConfig::ADWAITA nlohmann_json::nlohmann_json)
  install(TARGETS corvalin-conversions RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  add_dependencies(corvalin-app corvalin-conversions)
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
                             CORVALIN_CONVERSIONS_BINARY="$<TARGET_FILE:corvalin-conversions>"
                             CORVALIN_BUILD_LOCALEDIR="${PROJECT_BINARY_DIR}/locale")
  add_dependencies(ConversionsWindowTest corvalin-app corvalin corvalin-conversions corvalin-catalogues)
endif()
