# The demo game's attract run through the OpenGL back end at scales 1 and 4
# under Mesa llvmpipe against the software renderer: frames per second of
# each and their ratios, in one run.
if(TARGET generated_demo AND TARGET e2e_harness AND TARGET psx_gpu_gl AND VOR_GUEST_DEMO_CUE)
  vor_e2e_libs(libs demo)   # defined in tests/e2e/CMakeLists.txt
  vor_bench(gl_backend_bench SOURCES gl_backend_bench.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/codegen_host_absent.c
    LIBS ${libs} psx_gpu_gl SDL3::SDL3)
  target_compile_definitions(gl_backend_bench PRIVATE VOR_E2E_BIOS="${VOR_GUEST_BIOS_BIN}"
    VOR_E2E_EXE="${VOR_GUEST_DEMO_EXE}" VOR_E2E_CUE="${VOR_GUEST_DEMO_CUE}")
endif()
