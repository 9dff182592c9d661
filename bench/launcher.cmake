# The launcher's disc check on the demo disc: the host's verifier alone and
# the whole selection in the launcher model (it runs at each selection).
if(TARGET psx_host AND TARGET host_bundled_bios)
  vor_bench(launcher_bench SOURCES launcher_bench.cpp LIBS ${VOR_HOST_LIBS})
  target_compile_definitions(launcher_bench PRIVATE VOR_HOST_GAME_TOML="${VOR_HOST_GAME_TOML}")
  add_dependencies(launcher_bench host_bundled_bios)
endif()
