# Save states of the whole machine (the demo booted and run to a mid-game
# frame): raw save and load in memory as rewind and rollback use them, file
# save and load with compressed sections, and the rewind ring's resident
# memory at its default depth.
if(TARGET generated_demo AND TARGET e2e_harness AND TARGET psx_savestate_runtime AND VOR_GUEST_DEMO_CUE)
  vor_e2e_libs(libs demo)   # defined in tests/e2e/CMakeLists.txt
  vor_bench(savestate_bench SOURCES savestate_bench.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/codegen_host_absent.c
    LIBS psx_savestate_runtime ${libs})
  target_compile_definitions(savestate_bench PRIVATE VOR_E2E_BIOS="${VOR_GUEST_BIOS_BIN}" VOR_E2E_EXE="${VOR_GUEST_DEMO_EXE}"
    VOR_E2E_CUE="${VOR_GUEST_DEMO_CUE}")
endif()
