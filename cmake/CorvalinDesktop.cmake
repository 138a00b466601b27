# SPDX-License-Identifier: GPL-3.0-or-later
# What makes the programs at home on a Linux desktop once installed: manual pages made from their
# --help texts, bash completion, the converter's AppStream metainfo and icon. Included after the
# programs are defined.
include(GNUInstallDirs)

# Manuals: built when help2man is found (-DCORVALIN_MANUALS=ON requires it). Not in sanitizer or
# fuzzer builds, whose programs are not the ones installed.
set(CORVALIN_MANUALS AUTO CACHE STRING "Build the manual pages: ON, OFF, or AUTO (when help2man is found)")
set_property(CACHE CORVALIN_MANUALS PROPERTY STRINGS ON OFF AUTO)
set(_manuals ${CORVALIN_MANUALS})
if(CORVALIN_SANITIZE OR CORVALIN_FUZZ)
  set(_manuals OFF)
elseif(_manuals STREQUAL "AUTO")
  find_program(HELP2MAN help2man)
  if(HELP2MAN)
    set(_manuals ON)
  else()
    set(_manuals OFF)
  endif()
elseif(_manuals)
  find_program(HELP2MAN help2man REQUIRED)
endif()
message(STATUS "Corvalin: manual pages are ${_manuals} (help2man: ${HELP2MAN})")

# corvalin_manual(<target> NAME <description> [SUBCOMMANDS] [SEE_ALSO <text>])
function(corvalin_manual target)
  cmake_parse_arguments(ARG "SUBCOMMANDS" "NAME;SEE_ALSO" "" ${ARGN})
  set(page ${PROJECT_BINARY_DIR}/man/${target}.1)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> "-DNAME=${ARG_NAME}"
            -DOUTPUT=${page} -DSUBCOMMANDS=${ARG_SUBCOMMANDS} "-DSEE_ALSO=${ARG_SEE_ALSO}"
            -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
    COMMENT "Writing the manual page ${target}(1) from its --help"
    VERBATIM)
  add_custom_target(${target}-manual ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

if(_manuals AND TARGET corvalin)
  corvalin_manual(corvalin NAME "Corvalin command-line tool: the converter's menu and entries, and file inspection"
                  SUBCOMMANDS SEE_ALSO ".BR corvalin-app (1)")
endif()
if(_manuals AND TARGET corvalin-app)
  corvalin_manual(corvalin-app NAME "the Corvalin converter service, started on demand over D-Bus"
                  SEE_ALSO ".BR corvalin (1)")
endif()
if(_manuals AND TARGET corvalin-conversions)
  corvalin_manual(corvalin-conversions NAME "the Corvalin converter's Conversions window and preferences"
                  SEE_ALSO ".BR corvalin-app (1)")
endif()
if(_manuals AND TARGET corvalin-palette)
  corvalin_manual(corvalin-palette NAME "the Corvalin converter's Other Format and Explain First window"
                  SEE_ALSO ".BR corvalin-app (1)")
endif()

if(TARGET corvalin)
  install(FILES data/corvalin.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME corvalin)
endif()
if(TARGET corvalin-app)
  corvalin_translated_file(corvalin-metainfo TYPE xml
    TEMPLATE ${PROJECT_SOURCE_DIR}/data/app.corvalin.Corvalin.metainfo.xml.in
    OUTPUT ${PROJECT_BINARY_DIR}/install-data/app.corvalin.Corvalin.metainfo.xml)
  install(FILES ${PROJECT_BINARY_DIR}/install-data/app.corvalin.Corvalin.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES data/app.corvalin.Corvalin.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

# The converter's preferences: installed as XML (the package system compiles the schemas), and
# compiled into the build's data/ folder so that tests and uninstalled runs read them with
# GSETTINGS_SCHEMA_DIR=<build>/data. --strict makes a bad schema a build error.
find_program(GLIB_COMPILE_SCHEMAS glib-compile-schemas REQUIRED)
set(CORVALIN_SCHEMA_DIR ${PROJECT_BINARY_DIR}/data CACHE INTERNAL "Compiled GSettings schemas of the build")
add_custom_command(
  OUTPUT ${CORVALIN_SCHEMA_DIR}/gschemas.compiled
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVALIN_SCHEMA_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/data/app.corvalin.Corvalin.gschema.xml
          ${CORVALIN_SCHEMA_DIR}/
  COMMAND ${GLIB_COMPILE_SCHEMAS} --strict --targetdir ${CORVALIN_SCHEMA_DIR} ${CORVALIN_SCHEMA_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/data/app.corvalin.Corvalin.gschema.xml
  COMMENT "Compiling the GSettings schemas into ${CORVALIN_SCHEMA_DIR}"
  VERBATIM)
add_custom_target(corvalin-schemas ALL DEPENDS ${CORVALIN_SCHEMA_DIR}/gschemas.compiled)
if(TARGET corvalin-app)
  install(FILES data/app.corvalin.Corvalin.gschema.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/glib-2.0/schemas)
endif()
if(CORVALIN_TESTS)
  # The schema passes the strict compiler and refuses a value outside a key's choices.
  add_test(NAME SettingsSchema
           COMMAND sh -c "\"$0\" --strict --dry-run \"$1\" && ! gsettings set app.corvalin.Corvalin collision-policy explode 2>/dev/null && gsettings get app.corvalin.Corvalin collision-policy | grep -qx \"'rename'\""
                   ${GLIB_COMPILE_SCHEMAS} ${PROJECT_SOURCE_DIR}/data)
  set_tests_properties(SettingsSchema PROPERTIES
    ENVIRONMENT "GSETTINGS_SCHEMA_DIR=${CORVALIN_SCHEMA_DIR};GSETTINGS_BACKEND=memory")
endif()
