vor_test(mdec_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mdec_test.cpp ${PROJECT_SOURCE_DIR}/tests/core/core_neighbour_fakes.c
  LIBS psx_devices)
