# SPDX-License-Identifier: GPL-3.0-or-later
# Hosts: what the file-manager adapters share (the host menu walk, the GObject module support),
# the dispatch timing tests on a fake clock, and one adapter per file manager whose development
# files are found: Nemo, Caja, Thunar (GObject modules) and Dolphin (a KIO file-item-action
# plugin). Each adapter is optional; configure reports which hosts the build serves.

target_sources(CorvalinFinderCore PRIVATE
  Sources/CorvalinFinder/HostMenu.cpp
  Sources/CorvalinFinder/GObjectHost.cpp
)

if(CORVALIN_TESTS)
  corvalin_test(FinderDispatchTiming SOURCES Tests/FinderTests/DispatchTimingTest.cpp
                LIBS CorvalinFinderCore)
endif()

# corvalin_gobject_host(<Name> SOURCE <file> PACKAGE <pkg-config module> DIR_VARIABLE <variable>
#                       [SEARCH_PATH <environment variable>])
# The module libcorvalin-<name>.so for a GObject file manager, built when the host's development
# files are found. Only the module's entry points are exported: every extension shares the file
# manager's process. Where it is installed:
#   - a host that also reads modules from folders named in an environment variable (SEARCH_PATH)
#     gets its module below the install prefix, where the host's own folder would be under that
#     prefix (the package's pkg-config variable with the prefix replaced): a /usr/local install
#     stays in /usr/local, and the host finds it once the variable names that folder;
#   - a host that reads one compiled-in folder only gets its module there (the pkg-config
#     variable as it stands), whatever the install prefix: nowhere else would it be loaded.
function(corvalin_gobject_host name)
  cmake_parse_arguments(ARG "" "SOURCE;PACKAGE;DIR_VARIABLE;SEARCH_PATH" "" ${ARGN})
  string(TOLOWER ${name} lower)
  string(TOUPPER ${name} upper)
  pkg_check_modules(CORVALIN_${upper}_HOST QUIET IMPORTED_TARGET ${ARG_PACKAGE})
  if(NOT CORVALIN_${upper}_HOST_FOUND)
    set_property(GLOBAL APPEND PROPERTY CORVALIN_HOSTS_MISSING "${name} (no ${ARG_PACKAGE})")
    return()
  endif()
  pkg_get_variable(_host_dir ${ARG_PACKAGE} ${ARG_DIR_VARIABLE})
  set(_dir "${_host_dir}")
  if(ARG_SEARCH_PATH)
    execute_process(
      COMMAND ${PKG_CONFIG_EXECUTABLE} --define-variable=prefix=${CMAKE_INSTALL_PREFIX}
              --variable=${ARG_DIR_VARIABLE} ${ARG_PACKAGE}
      OUTPUT_VARIABLE _dir OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(CORVALIN_${upper}_EXTENSION_DIR "${_dir}" CACHE PATH
      "Where cmake --install puts the ${name} module")
  set(target corvalin-${lower})
  add_library(${target} MODULE ${ARG_SOURCE})
  target_link_libraries(${target} PRIVATE CorvalinFinderCore PkgConfig::CORVALIN_${upper}_HOST)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON PREFIX "lib")
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  if(NOT CORVALIN_SANITIZE AND NOT CORVALIN_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${CORVALIN_${upper}_EXTENSION_DIR})
  set_property(GLOBAL APPEND PROPERTY CORVALIN_HOSTS_SERVED
               "${name}: ${CORVALIN_${upper}_EXTENSION_DIR}/lib${target}.so")
  if(NOT CORVALIN_${upper}_EXTENSION_DIR STREQUAL _host_dir)
    message(STATUS "${name} loads its module from ${CORVALIN_${upper}_EXTENSION_DIR} once "
                   "${ARG_SEARCH_PATH} names that folder")
  endif()
endfunction()

corvalin_gobject_host(Nemo SOURCE Sources/CorvalinFinder/NemoModule.cpp
                      PACKAGE libnemo-extension DIR_VARIABLE extensiondir)
# Caja also reads the folders of CAJA_EXTENSION_DIRS; Nemo and Thunar (as Debian builds it, without
# THUNARX_DIRS) read their compiled-in folder only.
corvalin_gobject_host(Caja SOURCE Sources/CorvalinFinder/CajaModule.cpp
                      PACKAGE libcaja-extension DIR_VARIABLE extensiondir
                      SEARCH_PATH CAJA_EXTENSION_DIRS)
corvalin_gobject_host(Thunar SOURCE Sources/CorvalinFinder/ThunarModule.cpp
                      PACKAGE thunarx-3 DIR_VARIABLE extensionsdir)

if(CORVALIN_TESTS AND TARGET corvalin-nemo AND TARGET corvalin-caja AND TARGET corvalin-thunar)
  corvalin_test(GObjectHosts SOURCES Tests/FinderTests/GObjectHostsTest.cpp
                LIBS CorvalinBaseRequestChannelBus FinderTestSupport PkgConfig::CORVALIN_NEMO_HOST
                     PkgConfig::CORVALIN_CAJA_HOST PkgConfig::CORVALIN_THUNAR_HOST
                TIMEOUT 120)
  target_compile_definitions(GObjectHostsTest PRIVATE
    CORVALIN_NEMO_MODULE="$<TARGET_FILE:corvalin-nemo>"
    CORVALIN_CAJA_MODULE="$<TARGET_FILE:corvalin-caja>"
    CORVALIN_THUNAR_MODULE="$<TARGET_FILE:corvalin-thunar>")
  add_dependencies(GObjectHostsTest corvalin-nemo corvalin-caja corvalin-thunar)
  corvalin_language_test(GObjectHosts)
endif()

# Dolphin: a KIO file-item-action plugin, installed into the kf5/kfileitemaction folder of Qt's
# plugin folder (where KIO looks for such plugins) when the install prefix is Qt's own; under
# another prefix into <prefix>/<libdir>/qt5/plugins/kf5/kfileitemaction, which KIO searches once
# QT_PLUGIN_PATH names <prefix>/<libdir>/qt5/plugins. In the build tree it lands in
# qtplugins/kf5/kfileitemaction, so QT_PLUGIN_PATH=<build>/qtplugins finds it.
find_package(Qt5 5.15 QUIET COMPONENTS Widgets)
find_package(KF5KIO 5.90 QUIET)
find_package(KF5CoreAddons 5.90 QUIET)
find_package(KF5WidgetsAddons 5.90 QUIET)
if(Qt5Widgets_FOUND AND KF5KIO_FOUND AND KF5CoreAddons_FOUND AND KF5WidgetsAddons_FOUND)
  get_target_property(_qmake Qt5::qmake IMPORTED_LOCATION)
  execute_process(COMMAND ${_qmake} -query QT_INSTALL_PLUGINS
                  OUTPUT_VARIABLE _qt_plugins OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${_qmake} -query QT_INSTALL_PREFIX
                  OUTPUT_VARIABLE _qt_prefix OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL _qt_prefix)
    set(_qt_plugins "${CMAKE_INSTALL_FULL_LIBDIR}/qt5/plugins")
    message(STATUS "Dolphin loads the plugin once QT_PLUGIN_PATH names ${_qt_plugins}")
  endif()
  set(CORVALIN_DOLPHIN_PLUGIN_DIR "${_qt_plugins}/kf5/kfileitemaction" CACHE PATH
      "Where cmake --install puts the Dolphin plugin")
  add_library(corvalin-dolphin MODULE Sources/CorvalinFinder/DolphinPlugin.cpp)
  target_link_libraries(corvalin-dolphin PRIVATE CorvalinFinderCore KF5::KIOWidgets KF5::CoreAddons
                        KF5::WidgetsAddons Qt5::Widgets)
  set_target_properties(corvalin-dolphin PROPERTIES
    AUTOMOC ON PREFIX "" OUTPUT_NAME corvalin_dolphin
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/qtplugins/kf5/kfileitemaction)
  # Qt's "emit" keyword would clash with the core's names.
  target_compile_definitions(corvalin-dolphin PRIVATE QT_NO_KEYWORDS)
  target_link_options(corvalin-dolphin PRIVATE -Wl,--exclude-libs,ALL)
  install(TARGETS corvalin-dolphin LIBRARY DESTINATION ${CORVALIN_DOLPHIN_PLUGIN_DIR})
  set_property(GLOBAL APPEND PROPERTY CORVALIN_HOSTS_SERVED
               "Dolphin: ${CORVALIN_DOLPHIN_PLUGIN_DIR}/corvalin_dolphin.so")

  if(CORVALIN_TESTS)
    corvalin_test(DolphinPlugin SOURCES Tests/FinderTests/DolphinPluginTest.cpp
                  LIBS CorvalinBaseRequestChannelBus FinderTestSupport KF5::KIOWidgets KF5::WidgetsAddons
                       KF5::CoreAddons Qt5::Widgets TIMEOUT 120)
    target_compile_definitions(DolphinPluginTest PRIVATE
      CORVALIN_QT_PLUGINS="${PROJECT_BINARY_DIR}/qtplugins"
      CORVALIN_APP_ICON="${PROJECT_SOURCE_DIR}/data/app.corvalin.Corvalin.svg")
    add_dependencies(DolphinPluginTest corvalin-dolphin)
    corvalin_language_test(DolphinPlugin)
    # Qt 5's offscreen platform makes its screen and cursor once and leaves them unreachable. The
    # leak checker tells them apart by the platform plugin's frames, which only full stacks show.
    set_property(TEST DolphinPlugin APPEND PROPERTY ENVIRONMENT_MODIFICATION
                 "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
  endif()
else()
  set_property(GLOBAL APPEND PROPERTY CORVALIN_HOSTS_MISSING "Dolphin (no KF5 KIO development files)")
endif()

# Which file managers this build serves, for configure's output and scripts/demo.sh.
if(TARGET corvalin-nautilus)
  set_property(GLOBAL APPEND PROPERTY CORVALIN_HOSTS_SERVED
               "Nautilus: ${CORVALIN_NAUTILUS_EXTENSION_DIR}/libcorvalin-nautilus.so")
else()
  set_property(GLOBAL APPEND PROPERTY CORVALIN_HOSTS_MISSING "Nautilus (no libnautilus-extension-4)")
endif()
get_property(_served GLOBAL PROPERTY CORVALIN_HOSTS_SERVED)
get_property(_missing GLOBAL PROPERTY CORVALIN_HOSTS_MISSING)
list(JOIN _served "\n" _served_text)
file(WRITE ${PROJECT_BINARY_DIR}/hosts-served.txt "${_served_text}\n")
foreach(_host IN LISTS _served)
  message(STATUS "File manager served: ${_host}")
endforeach()
foreach(_host IN LISTS _missing)
  message(STATUS "File manager not served: ${_host}")
endforeach()
