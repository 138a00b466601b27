# SPDX-License-Identifier: GPL-3.0-or-later
# Helpers shared by the component fragments in cmake/components/.

# corvalin_component(<Name> SOURCES ... [HEADERS ...] [LIBS ...])
# A static library CorvalinBase<Name>, part of the CorvalinBase umbrella target and of the
# installed base library (libcorvalin, shared and static). HEADERS are the component's public
# headers (paths below Sources/), installed under include/corvalin/ with the same relative path;
# they may include only the standard library and other installed headers. LIBS are what the
# component links: other components by target name, outside libraries as PkgConfig:: targets.
function(corvalin_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;LIBS" ${ARGN})
  set(target CorvalinBase${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY CORVALIN_BASE_COMPONENTS ${target})
  foreach(header IN LISTS ARG_HEADERS)
    if(NOT header MATCHES "^Sources/")
      message(FATAL_ERROR "corvalin_component(${name}): header ${header} is not below Sources/")
    endif()
    set_property(GLOBAL APPEND PROPERTY CORVALIN_BASE_HEADERS ${header})
  endforeach()
  foreach(lib IN LISTS ARG_LIBS)
    if(NOT lib MATCHES "^CorvalinBase")
      set_property(GLOBAL APPEND PROPERTY CORVALIN_BASE_LIBS ${lib})
    endif()
  endforeach()
endfunction()

# corvalin_test(<Name> SOURCES ... [LIBS ...] [TIMEOUT s])
# One GoogleTest executable <Name>Test, registered with CTest as <Name>.
function(corvalin_test name)
  if(NOT CORVALIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  add_executable(${name}Test ${ARG_SOURCES})
  target_include_directories(${name}Test PRIVATE ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
  target_link_libraries(${name}Test PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}Test PRIVATE
    CORVALIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    CORVALIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(${name}Test corvalin-catalogues)
  add_test(NAME ${name} COMMAND ${name}Test)
  # Every suite reads the build's own schemas and keeps its settings in memory: no suite sees or
  # changes the settings of the person running it, nor those of a suite running beside it.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "GSETTINGS_SCHEMA_DIR=${PROJECT_BINARY_DIR}/data;GSETTINGS_BACKEND=memory")
  add_dependencies(${name}Test corvalin-schemas)  # defined with the desktop files
endfunction()

# corvalin_fuzzer(<Name> SOURCES ... [LIBS ...])
# With CORVALIN_FUZZ: a libFuzzer executable <Name>Fuzzer.
# Otherwise: <Name>FuzzReplay, which feeds every file of Fuzz/corpus/<Name>/ to the same entry
# point and runs as an ordinary test, so seeds and past findings stay regression cases.
function(corvalin_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(CORVALIN_FUZZ)
    add_executable(${name}Fuzzer ${ARG_SOURCES})
    target_link_libraries(${name}Fuzzer PRIVATE ${ARG_LIBS})
    target_link_options(${name}Fuzzer PRIVATE -fsanitize=fuzzer)
    target_include_directories(${name}Fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/Sources)
  elseif(CORVALIN_TESTS)
    add_executable(${name}FuzzReplay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/Fuzz/ReplayMain.cpp)
    target_link_libraries(${name}FuzzReplay PRIVATE ${ARG_LIBS})
    target_include_directories(${name}FuzzReplay PRIVATE ${PROJECT_SOURCE_DIR}/Sources)
    set(corpus ${PROJECT_SOURCE_DIR}/Fuzz/corpus/${name})
    if(NOT IS_DIRECTORY ${corpus})
      message(WARNING "corvalin_fuzzer(${name}): no corpus folder ${corpus}; its replay will fail")
    endif()
    add_test(NAME ${name}FuzzReplay COMMAND ${name}FuzzReplay ${corpus})
    set_tests_properties(${name}FuzzReplay PROPERTIES TIMEOUT 600)
    # Once: a replay given a corpus folder that does not exist fails with exit status 1.
    get_property(checked GLOBAL PROPERTY CORVALIN_REPLAY_MISSING_CHECKED)
    if(NOT checked)
      set_property(GLOBAL PROPERTY CORVALIN_REPLAY_MISSING_CHECKED ON)
      add_test(NAME FuzzReplayMissingCorpus
               COMMAND sh -c "\"$0\" \"$1\" 2>/dev/null; test $? -eq 1"
                       $<TARGET_FILE:${name}FuzzReplay> ${PROJECT_BINARY_DIR}/no-such-corpus)
    endif()
  endif()
endfunction()

# corvalin_bench(<Name> SOURCES ... [LIBS ...]): a Google Benchmark program <Name>Bench.
function(corvalin_bench name)
  if(NOT CORVALIN_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}Bench ${ARG_SOURCES})
  target_include_directories(${name}Bench PRIVATE ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name}Bench PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()
