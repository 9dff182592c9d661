vor_test(bios_hle_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bios_hle_test.cpp ${CMAKE_CURRENT_LIST_DIR}/core_neighbour_fakes.c
  LIBS psx_core)
