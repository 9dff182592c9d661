# Interpreter step, mixed-mode dispatch and code coherence, on the real bus,
# guest time and interrupt delivery, with hand-written units in generated
# form (interp_units.c).
vor_test(interp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/interp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/interp_units.c
  LIBS psx_core)
target_include_directories(interp_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
