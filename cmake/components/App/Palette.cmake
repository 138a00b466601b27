# SPDX-License-Identifier: GPL-3.0-or-later
# Palette: the "Other Format…" / "Explain First…" catalogue, and its window corvalin-palette.
target_sources(CorvalinMedia PRIVATE
  Sources/CorvalinApp/Palette/PaletteCatalogue.cpp
)

if(GTK4_FOUND AND ADWAITA_FOUND)
  add_executable(corvalin-palette Sources/CorvalinApp/Palette/PaletteWindow.cpp
                                  Sources/CorvalinApp/Window/PreferencesWindow.cpp)
  target_link_libraries(corvalin-palette PRIVATE CorvalinMedia PkgConfig::GTK4 PkgConfig::ADWAITA
                        nlohmann_json::nlohmann_json)
  install(TARGETS corvalin-palette RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  add_dependencies(corvalin-app corvalin-palette)
endif()

if(TARGET corvalin-palette AND CORVALIN_TESTS)
  corvalin_test(Palette SOURCES Tests/MediaTests/PaletteTest.cpp LIBS MediaTestSupport TIMEOUT 300)
  target_compile_definitions(PaletteTest PRIVATE
                             CORVALIN_PALETTE_BINARY="$<TARGET_FILE:corvalin-palette>")
  add_dependencies(PaletteTest corvalin-palette)

  # The converter on a private bus with an X display of the suite's own: request → window → pick →
  # output, and what the notification says. corvalin is defined after this fragment; the
  # generator expression resolves it later.
  corvalin_test(MediaBus SOURCES Tests/MediaTests/MediaBusTest.cpp
                LIBS MediaTestSupport AppBusTestSupport TIMEOUT 600)
  target_compile_definitions(MediaBusTest PRIVATE CORVALIN_APP_BINARY="$<TARGET_FILE:corvalin-app>"
                                                  CORVALIN_TOOL="$<TARGET_FILE:corvalin>")
  add_dependencies(MediaBusTest corvalin-app corvalin corvalin-palette)
endif()
