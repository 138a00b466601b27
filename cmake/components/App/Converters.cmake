# SPDX-License-Identifier: GPL-3.0-or-later
# Converters: pictures, PDF, archives, media and documents; run in the task children.
target_sources(CorvalinApp PRIVATE
  Sources/CorvalinApp/Converters/BuiltIn.cpp
  Sources/CorvalinApp/Converters/Pictures.cpp
  Sources/CorvalinApp/Converters/Pdf.cpp
  Sources/CorvalinApp/Converters/Archive.cpp
  Sources/CorvalinApp/Converters/MediaConverters.cpp
  Sources/CorvalinApp/Converters/DocumentCheck.cpp
)

corvalin_fuzzer(DocumentCheck SOURCES Fuzz/DocumentCheckFuzzer.cpp LIBS CorvalinApp)

if(CORVALIN_TESTS)
  # What a document's name claims and what its container holds, on containers built in memory.
  corvalin_test(AppDocumentCheck SOURCES Tests/AppTests/DocumentCheckTest.cpp LIBS CorvalinApp
                TIMEOUT 60)
endif()
