# Idle skip and the vertical-sync query's live parts, on the bare bus.
vor_test(idle_skip_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/idle_skip_test.cpp ${CMAKE_CURRENT_LIST_DIR}/core_neighbour_fakes.c
  LIBS psx_core)
target_include_directories(idle_skip_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
