# SPDX-License-Identifier: GPL-3.0-or-later
# Foundation: shared byte types, product constants and logger, the menu model, request messages.
corvalin_component(Foundation
  SOURCES
    Sources/CorvalinBase/Bytes.cpp
    Sources/CorvalinBase/FileSource.cpp
    Sources/CorvalinBase/Corvalin.cpp
    Sources/CorvalinBase/FinderMenu.cpp
    Sources/CorvalinBase/RequestChannel.cpp
  HEADERS
    Sources/CorvalinBase/Bytes.h
    Sources/CorvalinBase/Corvalin.h
    Sources/CorvalinBase/FileSource.h
    Sources/CorvalinBase/FinderMenu.h
    Sources/CorvalinBase/RequestChannel.h
    Sources/CorvalinBase/internal/ByteReader.h
  LIBS PkgConfig::GLIB PkgConfig::ICU PkgConfig::UUID nlohmann_json::nlohmann_json
)

corvalin_test(Bytes SOURCES Tests/BaseTests/BytesTest.cpp LIBS CorvalinBaseFoundation)
corvalin_test(FileSource SOURCES Tests/BaseTests/FileSourceTest.cpp LIBS CorvalinBaseFoundation)
corvalin_test(Corvalin SOURCES Tests/BaseTests/CorvalinTest.cpp LIBS CorvalinBaseFoundation)
corvalin_test(FinderMenu SOURCES Tests/BaseTests/FinderMenuTest.cpp LIBS CorvalinBaseFoundation)
corvalin_test(RequestChannel SOURCES Tests/BaseTests/RequestChannelTest.cpp LIBS CorvalinBaseFoundation)
corvalin_fuzzer(RequestChannel SOURCES Fuzz/RequestChannelFuzzer.cpp LIBS CorvalinBaseFoundation)
corvalin_bench(Menu SOURCES bench/MenuBench.cpp LIBS CorvalinBaseFoundation)
