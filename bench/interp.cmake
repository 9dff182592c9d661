# Interpreted instructions per second on a CPU-bound guest loop in RAM.
if(TARGET psx_core)
  vor_bench(interp_bench SOURCES interp_bench.cpp LIBS psx_core)
endif()
