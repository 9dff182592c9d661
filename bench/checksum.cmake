if(TARGET psx_cdrom)
  vor_bench(checksum_bench SOURCES checksum_bench.cpp LIBS psx_cdrom)
endif()
