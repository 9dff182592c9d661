# Execution verification on the bare bus with the interpreter.
vor_test(exec_verify_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/exec_verify_test.cpp ${CMAKE_CURRENT_LIST_DIR}/core_neighbour_fakes.c
  LIBS psx_core)
target_include_directories(exec_verify_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
