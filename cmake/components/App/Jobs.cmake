# SPDX-License-Identifier: GPL-3.0-or-later
# Jobs: the job engine, the converter registry, safe outputs, the preferences and presets.
# Outputs sits with the palette's catalogue, which names outputs by its rule before a conversion.
target_sources(CorvalinMedia PRIVATE
  Sources/CorvalinApp/Jobs/Settings.cpp
  Sources/CorvalinApp/Jobs/Presets.cpp
  Sources/CorvalinApp/Jobs/Outputs.cpp
)
target_sources(CorvalinApp PRIVATE
  Sources/CorvalinApp/Jobs/Converter.cpp
  Sources/CorvalinApp/Jobs/JobEngine.cpp
)

corvalin_fuzzer(PresetFile SOURCES Fuzz/PresetFileFuzzer.cpp LIBS CorvalinMedia)

if(CORVALIN_TESTS)
  # The job engine's own rules, a runner of the suite's own in place of the children.
  corvalin_test(AppJobEngine SOURCES Tests/AppTests/JobEngineTest.cpp
                LIBS CorvalinApp AppTestSupport TIMEOUT 120)
  corvalin_test(AppSettings SOURCES Tests/AppTests/SettingsTest.cpp
                LIBS CorvalinApp AppTestSupport TIMEOUT 120)
endif()
