# SPDX-License-Identifier: GPL-3.0-or-later
# The corvalin command-line tool: one source per subcommand family.
add_executable(corvalin
  Sources/CorvalinTool/main.cpp
  Sources/CorvalinTool/Support.cpp
  Sources/CorvalinTool/MenuCommand.cpp
  Sources/CorvalinTool/DispatchCommand.cpp
  Sources/CorvalinTool/ZipCommand.cpp
  Sources/CorvalinTool/IWorkCommand.cpp
  Sources/CorvalinTool/CfbCommand.cpp
  Sources/CorvalinTool/FileCommand.cpp
  Sources/CorvalinTool/MeterCommand.cpp
  Sources/CorvalinTool/DoctorCommand.cpp
  Sources/CorvalinTool/PresetsCommand.cpp
)
target_include_directories(corvalin PRIVATE ${PROJECT_SOURCE_DIR}/Sources)
target_link_libraries(corvalin PRIVATE CorvalinBase CorvalinMedia CorvalinText
                      nlohmann_json::nlohmann_json)
add_dependencies(corvalin corvalin-catalogues)
if(TARGET CorvalinFinderCore)
  target_link_libraries(corvalin PRIVATE CorvalinFinderCore)
endif()
install(TARGETS corvalin RUNTIME DESTINATION bin)

# Every path-taking subcommand given a FIFO, /dev/zero, a socket and a folder.
if(CORVALIN_TESTS)
  add_test(NAME ToolNonRegularPaths
           COMMAND sh ${PROJECT_SOURCE_DIR}/Tests/ToolTests/NonRegularPathsTest.sh
                   $<TARGET_FILE:corvalin>)
  set_tests_properties(ToolNonRegularPaths PROPERTIES TIMEOUT 300)

  # corvalin presets between two settings stores; the build's schemas.
  add_test(NAME ToolPresets
           COMMAND sh ${PROJECT_SOURCE_DIR}/Tests/ToolTests/PresetsTest.sh
                   $<TARGET_FILE:corvalin> ${PROJECT_BINARY_DIR}/data)
  set_tests_properties(ToolPresets PROPERTIES TIMEOUT 120)
endif()

# The menu in German, Polish and Russian (one, few and many forms) and unchanged in the C locale,
# from the build tree's catalogues.
if(CORVALIN_TESTS)
  add_test(NAME ToolLanguages
           COMMAND sh ${PROJECT_SOURCE_DIR}/Tests/TranslationTests/ToolLanguagesTest.sh
                   $<TARGET_FILE:corvalin> ${CORVALIN_LOCALE_BUILD_DIR})
  set_tests_properties(ToolLanguages PROPERTIES TIMEOUT 120)
endif()
