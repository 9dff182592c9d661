if(TARGET psx_host AND DEFINED VOR_HOST_LIBS)
  vor_bench(host_audio_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_audio_bench.cpp LIBS ${VOR_HOST_LIBS})
endif()
