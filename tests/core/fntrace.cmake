vor_test(fntrace_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fntrace_test.cpp ${CMAKE_CURRENT_LIST_DIR}/core_neighbour_fakes.c
  LIBS psx_core)
