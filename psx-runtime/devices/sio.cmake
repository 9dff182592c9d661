# SIO0 controller port with its pads, the memory-card protocol and store, and
# the card hand-off hook with the port's diagnostics.
list(APPEND VOR_DEVICES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sio_port.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sio_handoff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pad_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/card_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/card_store.cpp)
