if(TARGET psx_devices)
  vor_bench(spu_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/spu_bench.cpp
            ${PROJECT_SOURCE_DIR}/tests/core/core_neighbour_fakes.c LIBS psx_devices)
endif()
