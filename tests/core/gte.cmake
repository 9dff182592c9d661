# GTE: register rules, command vectors against an independent model.
if(TARGET psx_core)
  vor_test(gte_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gte_test.cpp ${CMAKE_CURRENT_LIST_DIR}/gte_model.cpp
    LIBS psx_core)
endif()
