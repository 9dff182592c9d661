# SPU: voices and mixing, envelopes and sweeps, transfers, IRQ address, CD
# audio, snapshot, reverb, the shadow mixer and diagnostics, and its
# connection to the core (hooks and audio pump).
list(APPEND VOR_DEVICES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/spu_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spu_regs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spu_envelope.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spu_mix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spu_transfer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spu_pump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spu_reverb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spu_shadow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spu_trace.cpp)
