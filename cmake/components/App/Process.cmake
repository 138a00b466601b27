# SPDX-License-Identifier: GPL-3.0-or-later
# Process: the one child primitive, engine processes, isolated task children and their launcher.
target_sources(CorvalinMedia PRIVATE
  Sources/CorvalinApp/Process/ChildProcess.cpp
  Sources/CorvalinApp/Process/EngineProcess.cpp
)
target_sources(CorvalinApp PRIVATE
  Sources/CorvalinApp/Process/Isolation.cpp
)

corvalin_test(EngineProcess SOURCES Tests/MediaTests/EngineProcessTest.cpp
              LIBS CorvalinMedia TIMEOUT 120)
if(CORVALIN_TESTS)
  # The suite is its own child executable (--print-fds, --print-env).
  corvalin_test(ChildProcess SOURCES Tests/AppTests/ChildProcessTest.cpp LIBS CorvalinApp TIMEOUT 120)

  # The suite is its own child executable (--run-task runs its test converters).
  corvalin_test(AppIsolation SOURCES Tests/AppTests/IsolationTest.cpp
                LIBS CorvalinApp AppTestSupport TIMEOUT 180)
endif()
