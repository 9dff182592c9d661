# Hot paths of generated code: the instruction step, a charged RAM load and
# the dispatch-table lookups.
if(TARGET psx_core)
  vor_bench(dispatch_bench SOURCES dispatch_bench.cpp LIBS psx_core)
endif()
