# SPDX-License-Identifier: GPL-3.0-or-later
# FileOps: identity and hashing, durable writes and safe replacement, carried metadata.
corvalin_component(FileOps
  SOURCES
    Sources/CorvalinBase/FileOpsCopy.cpp
    Sources/CorvalinBase/FileOpsDurable.cpp
    Sources/CorvalinBase/FileOpsHash.cpp
    Sources/CorvalinBase/FileOpsIdentity.cpp
    Sources/CorvalinBase/FileOpsSync.cpp
    Sources/CorvalinBase/internal/FileOpsShared.cpp
  HEADERS
    Sources/CorvalinBase/FileOps.h
  LIBS CorvalinBaseFoundation PkgConfig::LIBCRYPTO PkgConfig::ICU nlohmann_json::nlohmann_json
)

corvalin_test(FileOps
  SOURCES Tests/FileOpsTests/FileOpsTest.cpp Tests/FileOpsTests/TestFolder.cpp
  LIBS CorvalinBaseFileOps
  TIMEOUT 300
)

# Failure paths made to happen for real: a preloaded shim makes chosen system calls fail on
# demand. The suite finds the shim's control functions at run time and skips without them.
if(CORVALIN_TESTS)
  add_library(FileOpsFaultShim SHARED Tests/FileOpsTests/FaultShim.cpp)
  target_link_libraries(FileOpsFaultShim PRIVATE ${CMAKE_DL_LIBS})
  corvalin_test(FileOpsFaults
    SOURCES Tests/FileOpsTests/FileOpsFaultsTest.cpp Tests/FileOpsTests/TestFolder.cpp
    LIBS CorvalinBaseFileOps ${CMAKE_DL_LIBS}
    TIMEOUT 300
  )
  add_dependencies(FileOpsFaultsTest FileOpsFaultShim)
  set(_fileops_preload "$<TARGET_FILE:FileOpsFaultShim>")
  if(CORVALIN_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC links the AddressSanitizer runtime dynamically, and it must come first in the
    # preload list or it refuses to start.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE _fileops_asan OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(_fileops_preload "${_fileops_asan}:${_fileops_preload}")
  endif()
  set_tests_properties(FileOpsFaults PROPERTIES ENVIRONMENT "LD_PRELOAD=${_fileops_preload}")
endif()

corvalin_bench(FileOps SOURCES bench/FileOpsBench.cpp
                LIBS CorvalinBaseFileOps PkgConfig::LIBCRYPTO PkgConfig::GLIB)

# The corvalin subcommands against sha256sum and python3 (the tool's target is defined later).
if(CORVALIN_TESTS)
  add_test(NAME FileOpsCommand
           COMMAND sh ${PROJECT_SOURCE_DIR}/Tests/FileOpsTests/command_test.sh $<TARGET_FILE:corvalin>)
  set_tests_properties(FileOpsCommand PROPERTIES TIMEOUT 60)
endif()

# Identity's JSON reader is the one reader of outside bytes here.
corvalin_fuzzer(IdentityJSON SOURCES Fuzz/IdentityJSONFuzzer.cpp LIBS CorvalinBaseFileOps)
