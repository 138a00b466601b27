# SPDX-License-Identifier: GPL-3.0-or-later
# IWork: Snappy decompression, the schema-less protocol-buffer reader, the iWork object index and
# package detection. The snappy and protobuf libraries are used only by tests and benchmarks, as
# independent encoders and as the speed peers.
corvalin_component(IWork
  SOURCES
    Sources/CorvalinBase/Snappy.cpp
    Sources/CorvalinBase/ProtoMessage.cpp
    Sources/CorvalinBase/IWorkArchive.cpp
  HEADERS
    Sources/CorvalinBase/Snappy.h
    Sources/CorvalinBase/ProtoMessage.h
    Sources/CorvalinBase/IWorkArchive.h
  LIBS CorvalinBaseFoundation CorvalinBaseZip
)

corvalin_fuzzer(Snappy SOURCES Fuzz/SnappyFuzzer.cpp LIBS CorvalinBaseIWork)
corvalin_fuzzer(ProtoMessage SOURCES Fuzz/ProtoMessageFuzzer.cpp LIBS CorvalinBaseIWork)
corvalin_fuzzer(IWorkObjects SOURCES Fuzz/IWorkObjectsFuzzer.cpp LIBS CorvalinBaseIWork)
corvalin_fuzzer(IWorkPackage SOURCES Fuzz/IWorkPackageFuzzer.cpp LIBS CorvalinBaseIWork)

if(CORVALIN_TESTS OR CORVALIN_BENCH)
  pkg_check_modules(SNAPPY IMPORTED_TARGET snappy)
  pkg_check_modules(PROTOBUF IMPORTED_TARGET protobuf)
  find_program(PROTOC_EXECUTABLE protoc)
  if(SNAPPY_FOUND AND PROTOBUF_FOUND AND PROTOC_EXECUTABLE)
    set(_iwork_gen ${CMAKE_CURRENT_BINARY_DIR}/iwork-test-schema)
    file(MAKE_DIRECTORY ${_iwork_gen})
    add_custom_command(
      OUTPUT ${_iwork_gen}/IWorkTestSchema.pb.cc ${_iwork_gen}/IWorkTestSchema.pb.h
      COMMAND ${PROTOC_EXECUTABLE} --cpp_out=${_iwork_gen}
              -I ${PROJECT_SOURCE_DIR}/Tests/IWorkTests IWorkTestSchema.proto
      DEPENDS ${PROJECT_SOURCE_DIR}/Tests/IWorkTests/IWorkTestSchema.proto
      COMMENT "Generating the iWork test schema")
    # Generated code is not ours to keep warning-free.
    set_source_files_properties(${_iwork_gen}/IWorkTestSchema.pb.cc PROPERTIES COMPILE_OPTIONS -w)
    add_library(IWorkTestSupport STATIC
      ${_iwork_gen}/IWorkTestSchema.pb.cc
      Tests/IWorkTests/IWorkFixtures.cpp)
    target_include_directories(IWorkTestSupport PUBLIC ${_iwork_gen} ${PROJECT_SOURCE_DIR}/Sources
                               ${PROJECT_SOURCE_DIR}/Tests)
    target_link_libraries(IWorkTestSupport PUBLIC CorvalinBaseIWork PkgConfig::SNAPPY
                          PkgConfig::PROTOBUF)

    corvalin_test(Snappy SOURCES Tests/IWorkTests/SnappyTest.cpp LIBS IWorkTestSupport)
    corvalin_test(ProtoMessage SOURCES Tests/IWorkTests/ProtoMessageTest.cpp LIBS IWorkTestSupport)
    corvalin_test(IWorkArchive
      SOURCES Tests/IWorkTests/IWorkArchiveTest.cpp Tests/IWorkTests/IWorkLargeTest.cpp
      LIBS IWorkTestSupport)
    if(TEST IWorkArchive)
      # The tool tests run the built corvalin binary.
      set_tests_properties(IWorkArchive PROPERTIES ENVIRONMENT "CORVALIN_TOOL=$<TARGET_FILE:corvalin>")
    endif()

    corvalin_bench(Snappy SOURCES bench/SnappyBench.cpp LIBS IWorkTestSupport)
    corvalin_bench(Proto SOURCES bench/ProtoBench.cpp LIBS IWorkTestSupport)
    corvalin_bench(IWork SOURCES bench/IWorkBench.cpp LIBS IWorkTestSupport)
  else()
    message(WARNING "snappy, protobuf or protoc missing: the iWork tests and benchmarks are skipped")
  endif()
endif()
