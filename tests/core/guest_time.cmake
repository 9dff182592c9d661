vor_test(guest_time_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/guest_time_test.cpp ${CMAKE_CURRENT_LIST_DIR}/timers_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/core_neighbour_fakes.c
  LIBS psx_core)
