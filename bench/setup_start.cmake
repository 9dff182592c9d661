# The setup host's work at launcher start inside a project tree: the
# toolchain readiness check with a healthy stand-in pack, and the update
# check against the local release server of the tests.
if(TARGET psx_host)
  find_program(VOR_SETUP_BENCH_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT VOR_SETUP_BENCH_PYTHON3)
    set(VOR_SETUP_BENCH_PYTHON3 python3)
  endif()
  vor_bench(setup_start_bench SOURCES setup_start_bench.cpp LIBS ${VOR_HOST_LIBS} GTest::gtest)
  target_compile_definitions(setup_start_bench PRIVATE
    VOR_SETUP_FIXTURES="${CMAKE_CURRENT_BINARY_DIR}/setup_start_fixture"
    VOR_BUILD_C_COMPILER="${CMAKE_C_COMPILER}" VOR_PYTHON3="${VOR_SETUP_BENCH_PYTHON3}"
    VOR_RELEASE_SERVER="${PROJECT_SOURCE_DIR}/tests/host/release_server.py")
endif()
