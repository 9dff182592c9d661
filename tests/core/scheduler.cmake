vor_test(scheduler_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scheduler_test.cpp ${CMAKE_CURRENT_LIST_DIR}/core_neighbour_fakes.c
  LIBS psx_core)
