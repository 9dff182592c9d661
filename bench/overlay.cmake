# A run-time-loaded routine's guest-time rate run natively from a shard
# against interpreted (the shard is compiled by tcc when the benchmark runs).
if(TARGET psx_overlays)
  # No game is linked: the core's game lookups answer "no compiled form".
  vor_bench(overlay_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_bench.cpp
            ${PROJECT_SOURCE_DIR}/tests/core/core_neighbour_fakes.c LIBS psx_overlays)
  target_compile_definitions(overlay_bench PRIVATE VOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
