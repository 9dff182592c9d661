vor_test(guest_time_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/guest_time_test.cpp ${CMAKE_CURRENT_LIST_DIR}/timers_test.cpp
  LIBS psx_core)
