# Guest throughput through the whole runtime on the game-like guest program
# (frame loop, interrupts, handler tables, GTE, bursts, GPU polls), compiled
# and interpreted; game_frame_mixed_bench runs its variant with the objects
# in the pages of its code. Each program links its own game units.
if(TARGET generated_test_bios AND TARGET e2e_harness)
  foreach(program game_frame game_frame_mixed)
    if(NOT TARGET generated_${program})
      continue()
    endif()
    vor_e2e_libs(libs ${program})   # defined in tests/e2e/CMakeLists.txt
    vor_bench(${program}_bench SOURCES game_frame_bench.cpp
      ${PROJECT_SOURCE_DIR}/tests/e2e/codegen_host_absent.c LIBS ${libs})
    list(FIND VOR_GUEST_TEST_NAMES ${program} index)
    list(GET VOR_GUEST_TEST_BIOSES ${index} bios)
    list(GET VOR_GUEST_TEST_EXES ${index} exe)
    target_compile_definitions(${program}_bench PRIVATE VOR_E2E_BIOS="${bios}" VOR_E2E_EXE="${exe}")
  endforeach()
endif()
