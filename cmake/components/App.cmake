# SPDX-License-Identifier: GPL-3.0-or-later
# App: the converter application corvalin-app. Its library CorvalinApp holds the job engine,
# isolated children, safe outputs, the converters (pictures through libvips, PDF through cairo and
# poppler, archives, media and documents through the engines of CorvalinMedia), the bus listener,
# notifications and the journal. Each layer of Sources/CorvalinApp has its fragment in
# cmake/components/App/, with its sources, programs, tests, fuzzers and benchmarks.
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo cairo-pdf cairo-png)
pkg_check_modules(POPPLER REQUIRED IMPORTED_TARGET poppler-glib)

add_library(CorvalinApp STATIC)
target_include_directories(CorvalinApp PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
target_link_libraries(CorvalinApp PUBLIC CorvalinBaseRequestChannelBus CorvalinBaseFileOps
                      CorvalinBaseZip CorvalinBaseCompoundFile CorvalinBaseIWork
                      CorvalinBaseFoundation CorvalinMedia CorvalinText PkgConfig::GLIB
                      PkgConfig::VIPS PkgConfig::CAIRO PkgConfig::POPPLER
                      nlohmann_json::nlohmann_json)

if(CORVALIN_TESTS)
  add_library(AppTestSupport STATIC Tests/AppTests/Scratch.cpp)
  target_include_directories(AppTestSupport PUBLIC ${PROJECT_SOURCE_DIR}/Tests)
  target_link_libraries(AppTestSupport PUBLIC PkgConfig::GLIB)

  # A notification server of the tests' own, for the suites that run the converter on a bus.
  add_library(AppBusTestSupport STATIC Tests/AppTests/NotificationServer.cpp)
  target_include_directories(AppBusTestSupport PUBLIC ${PROJECT_SOURCE_DIR}/Tests)
  target_link_libraries(AppBusTestSupport PUBLIC FinderTestSupport PkgConfig::GLIB)
endif()

# In this order: the programs a fragment depends on are defined by those before it.
include(cmake/components/App/Process.cmake)
include(cmake/components/App/Engines.cmake)
include(cmake/components/App/Jobs.cmake)
include(cmake/components/App/Converters.cmake)
include(cmake/components/App/Service.cmake)
include(cmake/components/App/Palette.cmake)
include(cmake/components/App/Window.cmake)
