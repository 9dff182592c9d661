# The demo game's attract run headless with the software renderer: emulated
# frames per host second and their ratio to the console's 60 (also with the
# diagnostics' debug-server poll at the interrupt check).
if(TARGET generated_demo AND TARGET e2e_harness AND VOR_GUEST_DEMO_CUE)
  vor_e2e_libs(libs demo)   # defined in tests/e2e/CMakeLists.txt
  vor_bench(demo_bench SOURCES demo_bench.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/codegen_host_absent.c
    LIBS psx_diagnostics psx_config ${libs})
  target_include_directories(demo_bench PRIVATE ${VOR_GUEST_DEMO_DIR})
  target_compile_definitions(demo_bench PRIVATE VOR_E2E_BIOS="${VOR_GUEST_BIOS_BIN}" VOR_E2E_EXE="${VOR_GUEST_DEMO_EXE}"
    VOR_E2E_CUE="${VOR_GUEST_DEMO_CUE}" VOR_DEMO_GAME_TOML="${VOR_GUEST_DEMO_GAME_TOML}")
endif()
