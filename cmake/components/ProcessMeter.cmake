# SPDX-License-Identifier: GPL-3.0-or-later
# ProcessMeter: sources, tests, fuzzers and benchmarks of this component.
corvalin_component(ProcessMeter
  SOURCES Sources/CorvalinBase/ProcessMeter.cpp
  HEADERS
    Sources/CorvalinBase/ProcessMeter.h
  LIBS CorvalinBaseFoundation
)

corvalin_test(ProcessMeter
  SOURCES Tests/ProcessMeterTests/ProcessMeterTest.cpp
  LIBS CorvalinBaseProcessMeter nlohmann_json::nlohmann_json
  TIMEOUT 120
)

corvalin_fuzzer(ProcessMeter SOURCES Fuzz/ProcessMeterFuzzer.cpp LIBS CorvalinBaseProcessMeter)

corvalin_bench(ProcessMeter SOURCES bench/ProcessMeterBench.cpp LIBS CorvalinBaseProcessMeter)
