# SPDX-License-Identifier: GPL-3.0-or-later
# Translations: the one gettext domain "corvalin". Texts are looked up through CorvalinText
# (Sources/CorvalinText/Translation.h); the catalogues come from po/ (po/LINGUAS names the
# languages, po/POTFILES the files with marked texts, po/corvalin.pot is the template):
#   - each po/<ll>.po is compiled into <build>/locale/<ll>/LC_MESSAGES/corvalin.mo and installed
#     into <datadir>/locale, where the programs and modules look (CORVALIN_LOCALEDIR);
#   - corvalin_translated_file() merges the translations into the desktop entry and the AppStream
#     metainfo (msgfmt --desktop, --xml with the ITS rules of the appstream package);
#   - the target corvalin-pot rewrites po/corvalin.pot from the sources, corvalin-update-po merges
#     it into every po/<ll>.po.
# Without gettext's tools the programs still build and speak English; the data files are then
# installed untranslated.
include(GNUInstallDirs)

find_program(CORVALIN_MSGFMT msgfmt)
find_program(CORVALIN_XGETTEXT xgettext)
find_program(CORVALIN_MSGMERGE msgmerge)

file(STRINGS ${PROJECT_SOURCE_DIR}/po/LINGUAS _linguas REGEX "^[^#]")
set(CORVALIN_LINGUAS)
foreach(_line IN LISTS _linguas)
  string(REGEX MATCHALL "[A-Za-z_@]+" _codes "${_line}")
  list(APPEND CORVALIN_LINGUAS ${_codes})
endforeach()
set(CORVALIN_LOCALE_BUILD_DIR ${PROJECT_BINARY_DIR}/locale)

add_library(CorvalinText STATIC Sources/CorvalinText/Translation.cpp)
target_include_directories(CorvalinText PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
target_compile_definitions(CorvalinText PRIVATE
                           CORVALIN_LOCALEDIR="${CMAKE_INSTALL_FULL_LOCALEDIR}")

if(CORVALIN_MSGFMT)
  set(_catalogues)
  foreach(_lang IN LISTS CORVALIN_LINGUAS)
    set(_po ${PROJECT_SOURCE_DIR}/po/${_lang}.po)
    set(_mo ${CORVALIN_LOCALE_BUILD_DIR}/${_lang}/LC_MESSAGES/corvalin.mo)
    add_custom_command(
      OUTPUT ${_mo}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVALIN_LOCALE_BUILD_DIR}/${_lang}/LC_MESSAGES
      COMMAND ${CORVALIN_MSGFMT} --check --output-file=${_mo} ${_po}
      DEPENDS ${_po}
      COMMENT "Compiling the ${_lang} catalogue"
      VERBATIM)
    list(APPEND _catalogues ${_mo})
    install(FILES ${_mo} DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/${_lang}/LC_MESSAGES)
  endforeach()
  add_custom_target(corvalin-catalogues ALL DEPENDS ${_catalogues})
  message(STATUS "Corvalin: catalogues built for ${CORVALIN_LINGUAS}")
else()
  add_custom_target(corvalin-catalogues)
  message(STATUS "Corvalin: no msgfmt, so no catalogues: every text is English")
endif()

if(CORVALIN_XGETTEXT)
  add_custom_target(corvalin-pot
    COMMAND sh ${PROJECT_SOURCE_DIR}/po/make-template.sh ${PROJECT_SOURCE_DIR}
            ${PROJECT_SOURCE_DIR}/po/corvalin.pot
    COMMENT "Writing po/corvalin.pot from the files in po/POTFILES"
    VERBATIM)
endif()
if(CORVALIN_MSGMERGE)
  set(_merges)
  foreach(_lang IN LISTS CORVALIN_LINGUAS)
    list(APPEND _merges COMMAND ${CORVALIN_MSGMERGE} --quiet --update --backup=none --no-wrap
         --add-location=file ${PROJECT_SOURCE_DIR}/po/${_lang}.po ${PROJECT_SOURCE_DIR}/po/corvalin.pot)
  endforeach()
  add_custom_target(corvalin-update-po ${_merges}
    COMMENT "Merging po/corvalin.pot into every language's catalogue" VERBATIM)
endif()

# corvalin_translated_file(<target> TYPE desktop|xml TEMPLATE <file> OUTPUT <file>)
# OUTPUT is TEMPLATE with every language's translations merged in (a plain copy without msgfmt),
# made by the target <target>, which is part of ALL.
function(corvalin_translated_file target)
  cmake_parse_arguments(ARG "" "TYPE;TEMPLATE;OUTPUT" "" ${ARGN})
  set(_pos)
  foreach(_lang IN LISTS CORVALIN_LINGUAS)
    list(APPEND _pos ${PROJECT_SOURCE_DIR}/po/${_lang}.po)
  endforeach()
  if(CORVALIN_MSGFMT)
    add_custom_command(
      OUTPUT ${ARG_OUTPUT}
      COMMAND ${CORVALIN_MSGFMT} --${ARG_TYPE} --template=${ARG_TEMPLATE}
              -d ${PROJECT_SOURCE_DIR}/po --output-file=${ARG_OUTPUT}
      DEPENDS ${ARG_TEMPLATE} ${_pos} ${PROJECT_SOURCE_DIR}/po/LINGUAS
      COMMENT "Translating ${ARG_OUTPUT}"
      VERBATIM)
  else()
    add_custom_command(OUTPUT ${ARG_OUTPUT}
                       COMMAND ${CMAKE_COMMAND} -E copy ${ARG_TEMPLATE} ${ARG_OUTPUT}
                       DEPENDS ${ARG_TEMPLATE} VERBATIM)
  endif()
  add_custom_target(${target} ALL DEPENDS ${ARG_OUTPUT})
endfunction()

# corvalin_language_test(<Name>): the suite <Name>Test checks where modules bind the domain.
function(corvalin_language_test name)
  if(TARGET ${name}Test)
    target_compile_definitions(${name}Test PRIVATE
                               CORVALIN_INSTALLED_LOCALEDIR="${CMAKE_INSTALL_FULL_LOCALEDIR}")
  endif()
endfunction()

corvalin_test(Translation SOURCES Tests/TranslationTests/TranslationTest.cpp LIBS CorvalinText)
corvalin_language_test(Translation)

if(CORVALIN_TESTS)
  # Every catalogue compiles with msgfmt --check and translates every text of the template, and
  # the template is the one the sources make.
  add_test(NAME Translations
           COMMAND sh ${PROJECT_SOURCE_DIR}/Tests/TranslationTests/CatalogueTest.sh
                   ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set_tests_properties(Translations PROPERTIES TIMEOUT 120)
endif()
