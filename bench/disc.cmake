# Sequential sector reads through the disc image reader (.bin, .iso, .chd)
# against plain reads of the same bytes.
if(TARGET psx_cdrom AND TARGET platform)
  vor_bench(disc_bench SOURCES disc_bench.cpp LIBS psx_cdrom platform)
endif()
