# Hosts: what the file-manager adapters share (the host menu walk, the GObject module support),
# the dispatch timing tests on a fake clock, and one adapter per file manager whose development
# files are found: Nemo, Caja, Thunar (GObject modules) and Dolphin (a KIO file-item-action
# plugin). Each adapter is optional; configure reports which hosts the build serves.

target_sources(CorvalinFinderCore PRIVATE
  Sources/CorvalinFinder/HostMenu.cpp
  Sources/CorvalinFinder/GObjectHost.cpp
)

if(CORVALIN_TESTS)
  corvalin_test(FinderDispatchTiming SOURCES Tests/FinderTests/DispatchTimingTest.cpp
                LIBS CorvalinFinderCore)
endif()
