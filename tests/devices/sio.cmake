# SIO0 port, pads, memory cards and the card hand-off hook.  The header test
# compiles the public header as C.
if(TARGET psx_devices)
  vor_test(sio_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sio_port_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sio_pad_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/sio_card_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/sio_handoff_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sio_header_c_test.c
            ${PROJECT_SOURCE_DIR}/tests/core/core_neighbour_fakes.c
    LIBS psx_devices)
endif()
