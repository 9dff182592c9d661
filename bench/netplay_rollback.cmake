# Rollback netplay's per-frame and per-snapshot costs on the demo in play
# (booted and run to a mid-game frame): ring save with the VRAM mirror, ring
# load with the machine's resynchronisation, the core digest, the baseline
# digest set, the ring's resident size at 40 images, and the cost of a
# replayed tick against a live one.
if(TARGET generated_demo AND TARGET e2e_harness AND TARGET psx_savestate_runtime AND TARGET psx_netplay
   AND VOR_GUEST_DEMO_CUE)
  vor_e2e_libs(libs demo)   # defined in tests/e2e/CMakeLists.txt
  vor_bench(netplay_rollback_bench SOURCES netplay_rollback_bench.cpp
    ${PROJECT_SOURCE_DIR}/tests/e2e/codegen_host_absent.c
    LIBS psx_netplay psx_savestate_runtime ${libs})
  target_compile_definitions(netplay_rollback_bench PRIVATE VOR_E2E_BIOS="${VOR_GUEST_BIOS_BIN}"
    VOR_E2E_EXE="${VOR_GUEST_DEMO_EXE}" VOR_E2E_CUE="${VOR_GUEST_DEMO_CUE}")
endif()
