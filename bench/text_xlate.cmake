# Text translation's cost on the demo: guest time over host time of the
# attract run with a translation table armed against none.
if(TARGET generated_demo AND TARGET e2e_harness AND TARGET psx_text_xlate AND VOR_GUEST_DEMO_CUE)
  vor_e2e_libs(libs demo)   # defined in tests/e2e/CMakeLists.txt
  vor_bench(text_xlate_bench SOURCES text_xlate_bench.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/codegen_host_absent.c
    LIBS psx_text_xlate ${libs})
  target_compile_definitions(text_xlate_bench PRIVATE VOR_E2E_BIOS="${VOR_GUEST_BIOS_BIN}"
    VOR_E2E_EXE="${VOR_GUEST_DEMO_EXE}" VOR_E2E_CUE="${VOR_GUEST_DEMO_CUE}")
endif()
