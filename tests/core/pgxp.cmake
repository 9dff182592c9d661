# Precise vertex tracking on the real bus and interpreter step (with the
# interpreter tests' hand-written units standing in for a game), and the GTE
# extensions (widescreen projection, geometry-correction table, timeline).
vor_test(pgxp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pgxp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/interp_units.c
  LIBS psx_core)
target_include_directories(pgxp_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
vor_test(gte_ext_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gte_ext_test.cpp LIBS psx_core)
# Widescreen cull and bound sites on the real bus and interpreter step.
vor_test(ws_sites_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_sites_test.cpp ${CMAKE_CURRENT_LIST_DIR}/interp_units.c
  LIBS psx_core)
target_include_directories(ws_sites_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
