if(TARGET psx_gpu)
  vor_bench(sw_raster_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sw_raster_bench.cpp LIBS psx_gpu)
endif()
