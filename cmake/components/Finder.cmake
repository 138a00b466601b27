# SPDX-License-Identifier: GPL-3.0-or-later
# Finder: the request channel's D-Bus transport, the extension's principal class and dispatcher,
# the Nautilus module, the converter's data files, their tests and benchmark (corvalin-app itself
# is defined in App.cmake).
include(GNUInstallDirs)

corvalin_component(RequestChannelBus
  SOURCES Sources/CorvalinBase/RequestChannelBus.cpp
  HEADERS
    Sources/CorvalinBase/RequestChannelBus.h
  LIBS CorvalinBaseFoundation PkgConfig::GLIB
)

set(CORVALIN_APP_INSTALLED "${CMAKE_INSTALL_FULL_BINDIR}/corvalin-app")

# The host-agnostic extension; the corvalin tool links it when it exists.
add_library(CorvalinFinderCore STATIC
  Sources/CorvalinFinder/FinderSync.cpp
  Sources/CorvalinFinder/CommandLineHost.cpp
)
target_include_directories(CorvalinFinderCore PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
target_link_libraries(CorvalinFinderCore PUBLIC CorvalinBaseRequestChannelBus CorvalinBaseFoundation
                      CorvalinText PkgConfig::GLIB)
target_compile_definitions(CorvalinFinderCore PRIVATE CORVALIN_APP_PATH="${CORVALIN_APP_INSTALLED}")


# D-Bus activation and the desktop entry, for the installed application...
set(CORVALIN_APP "${CORVALIN_APP_INSTALLED}")
configure_file(data/app.corvalin.Corvalin.service.in
               ${PROJECT_BINARY_DIR}/install-data/app.corvalin.Corvalin.service @ONLY)
configure_file(data/app.corvalin.Corvalin.desktop.in
               ${PROJECT_BINARY_DIR}/install-data/app.corvalin.Corvalin.desktop.in @ONLY)
corvalin_translated_file(corvalin-desktop-entry TYPE desktop
  TEMPLATE ${PROJECT_BINARY_DIR}/install-data/app.corvalin.Corvalin.desktop.in
  OUTPUT ${PROJECT_BINARY_DIR}/install-data/app.corvalin.Corvalin.desktop)
install(FILES ${PROJECT_BINARY_DIR}/install-data/app.corvalin.Corvalin.service
        DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/services)
install(FILES ${PROJECT_BINARY_DIR}/install-data/app.corvalin.Corvalin.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# ...and a service folder for the build tree's one (the demo's private bus reads it).
file(READ data/app.corvalin.Corvalin.service.in _service_template)
string(REPLACE "@CORVALIN_APP@" "$<TARGET_FILE:corvalin-app>" _service_build "${_service_template}")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/dbus-services/app.corvalin.Corvalin.service
     CONTENT "${_service_build}")

if(NAUTILUS_FOUND)
  # Nautilus loads modules from this one compiled-in folder only, whatever the install prefix.
  pkg_get_variable(_nautilus_extension_dir libnautilus-extension-4 extensiondir)
  set(CORVALIN_NAUTILUS_EXTENSION_DIR "${_nautilus_extension_dir}" CACHE PATH
      "Where cmake --install puts the Nautilus module")
  add_library(corvalin-nautilus MODULE Sources/CorvalinFinder/NautilusModule.cpp)
  target_link_libraries(corvalin-nautilus PRIVATE CorvalinFinderCore PkgConfig::NAUTILUS)
  set_target_properties(corvalin-nautilus PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON PREFIX "lib")
  # Every extension shares the file manager's process: export the three entry points only.
  target_link_options(corvalin-nautilus PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/Sources/CorvalinFinder/NautilusModule.map
    -Wl,--exclude-libs,ALL)
  if(NOT CORVALIN_SANITIZE AND NOT CORVALIN_FUZZ)
    target_link_options(corvalin-nautilus PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET corvalin-nautilus APPEND PROPERTY LINK_DEPENDS
               ${PROJECT_SOURCE_DIR}/Sources/CorvalinFinder/NautilusModule.map)
  install(TARGETS corvalin-nautilus LIBRARY DESTINATION ${CORVALIN_NAUTILUS_EXTENSION_DIR})
endif()

if(CORVALIN_TESTS OR CORVALIN_BENCH)
  # A private dbus-daemon per test process, and a controllable converter it can activate.
  add_library(FinderTestSupport STATIC Tests/FinderTests/PrivateBus.cpp)
  target_include_directories(FinderTestSupport PUBLIC ${PROJECT_SOURCE_DIR}/Tests)
  target_link_libraries(FinderTestSupport PUBLIC PkgConfig::GLIB)
  target_compile_definitions(FinderTestSupport PRIVATE CORVALIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

if(CORVALIN_TESTS)
  add_executable(FinderTestPeer Tests/FinderTests/TestPeer.cpp)
  target_link_libraries(FinderTestPeer PRIVATE CorvalinBaseRequestChannelBus)

  corvalin_test(FinderDispatch SOURCES Tests/FinderTests/DispatchTest.cpp
                LIBS CorvalinFinderCore FinderTestSupport TIMEOUT 120)
  target_compile_definitions(FinderDispatchTest PRIVATE
                             CORVALIN_TEST_PEER="$<TARGET_FILE:FinderTestPeer>")
  add_dependencies(FinderDispatchTest FinderTestPeer)
endif()

if(CORVALIN_TESTS)
  corvalin_test(FinderSync SOURCES Tests/FinderTests/FinderSyncTest.cpp
                LIBS CorvalinFinderCore FinderTestSupport TIMEOUT 120)
endif()

if(CORVALIN_TESTS AND NAUTILUS_FOUND)
  corvalin_test(NautilusModule SOURCES Tests/FinderTests/NautilusModuleTest.cpp
                LIBS CorvalinBaseRequestChannelBus FinderTestSupport PkgConfig::NAUTILUS TIMEOUT 120)
  target_compile_definitions(NautilusModuleTest PRIVATE
                             CORVALIN_NAUTILUS_MODULE="$<TARGET_FILE:corvalin-nautilus>")
  add_dependencies(NautilusModuleTest corvalin-nautilus)
  corvalin_language_test(NautilusModule)
endif()

if(CORVALIN_TESTS)
  corvalin_test(RequestChannelBus SOURCES Tests/FinderTests/RequestChannelBusTest.cpp
                LIBS CorvalinBaseRequestChannelBus FinderTestSupport TIMEOUT 120)
  corvalin_test(ConverterApp SOURCES Tests/FinderTests/ConverterAppTest.cpp
                LIBS CorvalinBaseRequestChannelBus FinderTestSupport TIMEOUT 120)
  target_compile_definitions(ConverterAppTest PRIVATE
                             CORVALIN_APP_BINARY="$<TARGET_FILE:corvalin-app>")
  add_dependencies(ConverterAppTest corvalin-app)
endif()

if(CORVALIN_BENCH)
  corvalin_bench(Dispatch SOURCES bench/DispatchBench.cpp LIBS CorvalinFinderCore FinderTestSupport)
  target_compile_definitions(DispatchBench PRIVATE CORVALIN_APP_BINARY="$<TARGET_FILE:corvalin-app>")
  add_dependencies(DispatchBench corvalin-app)
endif()


if(CORVALIN_TESTS)
  # The corvalin tool is defined after this fragment; the generator expression resolves it later.
  add_test(NAME FinderCommandLine
           COMMAND bash ${PROJECT_SOURCE_DIR}/Tests/FinderTests/CommandLineTest.sh
                   $<TARGET_FILE:corvalin> ${PROJECT_BINARY_DIR}/dbus-services
                   ${PROJECT_SOURCE_DIR}/data/private-session-bus.conf.in)
  set_tests_properties(FinderCommandLine PROPERTIES TIMEOUT 120)
endif()
