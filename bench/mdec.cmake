if(TARGET psx_devices)
  vor_bench(mdec_bench SOURCES mdec_bench.cpp ${PROJECT_SOURCE_DIR}/tests/core/core_neighbour_fakes.c
    LIBS psx_devices)
endif()
