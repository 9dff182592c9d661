if(TARGET rnet)
  vor_bench(rnet_session_bench SOURCES rnet_session_bench.cpp LIBS rnet platform)
endif()
