if(TARGET psx_core)
  vor_bench(gte_bench SOURCES gte_bench.cpp LIBS psx_core)
endif()
