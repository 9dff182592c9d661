# libFuzzer target of the interrupt and root-counter snapshot sections.
vor_fuzz_target(snapshot_sections_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshot_sections_fuzz.cpp LIBS psx_core)
