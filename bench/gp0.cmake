# GP0 decoder throughput: the guest GP0 scene's words per second against a
# renderer back end that draws nothing.
if(TARGET psx_gpu)
  vor_bench(gp0_bench SOURCES gp0_bench.cpp LIBS psx_gpu)
  target_include_directories(gp0_bench PRIVATE ${PROJECT_SOURCE_DIR}/guest/tests)
endif()
