# SPDX-License-Identifier: GPL-3.0-or-later
# Media: the library of the converter's parts that the corvalin tool and the windows share: the
# outside engines (FFmpeg, LibreOffice, PocketSphinx, qpdf) and their detection, the child
# primitive and engine processes, the palette's catalogue, the preferences and presets. Its
# sources, programs and tests are listed by layer in cmake/components/App/ (App.cmake includes
# them once both libraries exist).
add_library(CorvalinMedia STATIC)
target_include_directories(CorvalinMedia PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
target_link_libraries(CorvalinMedia PUBLIC CorvalinBaseFileOps CorvalinBaseFoundation
                      CorvalinText PkgConfig::GLIB nlohmann_json::nlohmann_json)

# The windows (the palette, the Conversions window and the preferences) are programs of their
# own, so the converter itself needs no display and no GTK.
include(GNUInstallDirs)
pkg_check_modules(GTK4 IMPORTED_TARGET gtk4)
pkg_check_modules(ADWAITA IMPORTED_TARGET libadwaita-1)

if(CORVALIN_TESTS)
  add_library(MediaTestSupport STATIC Tests/MediaTests/MediaFixtures.cpp
              Tests/MediaTests/VirtualDisplay.cpp)
  target_include_directories(MediaTestSupport PUBLIC ${PROJECT_SOURCE_DIR}/Tests
                             ${PROJECT_SOURCE_DIR}/Sources)
  target_link_libraries(MediaTestSupport PUBLIC CorvalinMedia nlohmann_json::nlohmann_json
                        GTest::gtest)
endif()
