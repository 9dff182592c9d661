# Host time per sector the CD-ROM drive delivers (read from a raw .bin into
# the ring, INT1 raised and acknowledged, the slot taken by DMA channel 3's
# word reads).
if(TARGET psx_cdrom_drive AND TARGET platform)
  vor_bench(cdrom_bench SOURCES cdrom_bench.cpp ${PROJECT_SOURCE_DIR}/tests/core/core_neighbour_fakes.c
    LIBS psx_cdrom_drive platform)
endif()
