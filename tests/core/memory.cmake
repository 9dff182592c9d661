# Memory bus tests. memory_asan_test builds the bus sources themselves with
# AddressSanitizer and runs the region-edge cases, so that an access past a
# region's end fails the normal test run.
vor_test(memory_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_test.cpp ${CMAKE_CURRENT_LIST_DIR}/memory_bounds_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/memory_fakes.cpp
  LIBS psx_core)

set(VOR_MEMORY_BUS_SOURCES
  ${PROJECT_SOURCE_DIR}/psx-runtime/core/memory.cpp
  ${PROJECT_SOURCE_DIR}/psx-runtime/core/mmio.cpp
  ${PROJECT_SOURCE_DIR}/psx-runtime/core/memory_timing.cpp
  ${PROJECT_SOURCE_DIR}/psx-runtime/core/dirty_ram_bitmaps.cpp)
vor_test(memory_asan_test
  SOURCES ${VOR_MEMORY_BUS_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/memory_bounds_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/memory_fakes.cpp
  LIBS psx_core
  ENV ASAN_OPTIONS=detect_leaks=0:halt_on_error=1)
target_compile_options(memory_asan_test PRIVATE -fsanitize=address -fno-omit-frame-pointer)
target_link_options(memory_asan_test PRIVATE -fsanitize=address)
