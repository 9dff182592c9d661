# SPU: voices, envelopes and sweeps, transfers and IRQ address, CD audio,
# snapshot, the audio pump, the reverb unit, the shadow mixer and the
# diagnostics; the header also builds as C. The core's game
# lookups are stood in for by the core tests' neighbour fakes (no game).
vor_test(spu_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spu_voice_test.cpp ${CMAKE_CURRENT_LIST_DIR}/spu_envelope_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/spu_transfer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/spu_pump_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/spu_reverb_test.cpp ${CMAKE_CURRENT_LIST_DIR}/spu_shadow_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/spu_trace_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/spu_header_c.c ${PROJECT_SOURCE_DIR}/tests/core/core_neighbour_fakes.c
  LIBS psx_devices)
