# The launcher's views under a private Xvfb (llvmpipe) at 1280 x 720: the
# CPU time of a Dashboard frame and the time from the window opening to its
# first present.
if(TARGET launcher AND TARGET launcher_assets)
  vor_bench(launcher_views_bench SOURCES launcher_views_bench.cpp LIBS launcher platform vor_imgui SDL3::SDL3)
  vor_launcher_assets(launcher_views_bench ${CMAKE_CURRENT_BINARY_DIR})
endif()
