if(TARGET psx_core)
  vor_bench(memory_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_bench.cpp LIBS psx_core)
endif()
