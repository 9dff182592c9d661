# DMA controller: channel registers, transfers, GPU linked-list walk, snapshot
# section and diagnostics.
list(APPEND VOR_DEVICES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/dma_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dma_linked_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dma_snapshot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dma_diag.cpp)
