# The frame driver's host work per frame and the pacing jitter over 600
# frames, with windows under a private Xvfb (skipped when Xvfb is missing).
if(TARGET psx_host AND TARGET host_bundled_bios)
  vor_bench(host_frame_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_frame_bench.cpp LIBS ${VOR_HOST_LIBS})
endif()
