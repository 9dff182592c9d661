# Generated-code interface and dispatcher, against the hand-written units in
# generated form (fixtures/) and fakes of the dispatcher's neighbours.
if(TARGET psx_core)
  vor_test(dispatch_test
    SOURCES dispatch_test.cpp
            fixtures/fixture_bios_unit.c fixtures/fixture_bios_dispatch.c
            fixtures/fixture_game_unit.c fixtures/fixture_game_dispatch.c
    LIBS psx_core)
  target_include_directories(dispatch_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fixtures)

  # Native shards are built by tcc: the public header and the unit templates
  # must compile there as C11 too.
  find_program(VOR_TCC tcc)
  if(VOR_TCC AND NOT VOR_FUZZ)
    foreach(unit fixture_bios_unit fixture_bios_dispatch fixture_game_unit fixture_game_dispatch)
      add_test(NAME dispatch_header_tcc_${unit}
        COMMAND ${VOR_TCC} -std=c11 -Wall -Werror -I${PROJECT_SOURCE_DIR}
                -I${CMAKE_CURRENT_SOURCE_DIR}/fixtures
                -c ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/${unit}.c
                -o ${CMAKE_CURRENT_BINARY_DIR}/${unit}.tcc.o)
      set_tests_properties(dispatch_header_tcc_${unit} PROPERTIES LABELS unit)
    endforeach()
  endif()
endif()
