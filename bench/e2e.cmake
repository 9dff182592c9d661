# Guest throughput through the whole runtime: the CPU-bound guest program
# booted by the generated test BIOS, compiled and interpreted.
if(TARGET generated_test_bios AND TARGET generated_cpu_bound AND TARGET e2e_harness)
  vor_e2e_libs(libs cpu_bound)   # defined in tests/e2e/CMakeLists.txt
  vor_bench(e2e_bench SOURCES e2e_bench.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/codegen_host_absent.c LIBS ${libs})
  list(FIND VOR_GUEST_TEST_NAMES cpu_bound cpu_index)
  list(GET VOR_GUEST_TEST_BIOSES ${cpu_index} cpu_bios)
  list(GET VOR_GUEST_TEST_EXES ${cpu_index} cpu_exe)
  target_compile_definitions(e2e_bench PRIVATE VOR_E2E_BIOS="${cpu_bios}" VOR_E2E_EXE="${cpu_exe}")
endif()
