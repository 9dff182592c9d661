# The OpenGL presenter under a private Xvfb: the pacing of blended presents
# against their schedule, and the cost of the frame hold's window copy.
if(TARGET psx_gpu_gl_present)
  vor_bench(gl_present_bench SOURCES gl_present_bench.cpp LIBS psx_gpu_gl_present platform SDL3::SDL3)
endif()
