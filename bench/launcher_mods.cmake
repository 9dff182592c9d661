# The Mods page drawn without a window over the recording fake provider
# with 500 features: the CPU time of one frame (the page keeps no cache).
if(TARGET launcher)
  vor_bench(launcher_mods_bench SOURCES launcher_mods_bench.cpp LIBS launcher platform vor_imgui SDL3::SDL3)
endif()
