# DMA controller tests: registers, DICR and line 3, transfers and their
# timing, the GPU linked-list walk and the snapshot section.
vor_test(dma_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dma_fixture.cpp
          ${CMAKE_CURRENT_LIST_DIR}/dma_controller_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/dma_linked_list_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/dma_snapshot_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/dma_bus_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/core/core_neighbour_fakes.c
  LIBS psx_devices)
