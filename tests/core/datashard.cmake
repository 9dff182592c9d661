# Data shards on the bare bus: recording, replay, poison causes and files.
vor_test(datashard_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/datashard_test.cpp ${CMAKE_CURRENT_LIST_DIR}/core_neighbour_fakes.c
  LIBS psx_core)
target_include_directories(datashard_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
