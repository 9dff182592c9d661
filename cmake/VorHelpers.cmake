# Helpers shared by every folder's CMakeLists.txt.

# vor_folder_enabled(FOLDER OUT): whether VOR_ONLY lets FOLDER build.
function(vor_folder_enabled folder out)
  if(NOT VOR_ONLY)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  foreach(only IN LISTS VOR_ONLY)
    string(REGEX REPLACE "/$" "" only "${only}")
    string(REGEX REPLACE "^tests/" "" stripped "${folder}")
    if(folder STREQUAL only OR stripped STREQUAL only OR folder MATCHES "^${only}/")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# vor_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static library per subsystem folder, its folder on the include path.
function(vor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# vor_test(NAME SOURCES ... LIBS ... [LABELS unit|e2e|gl] [ENV K=V ...]
#          [TIMEOUT s] [PROCESSORS n])
# A GoogleTest executable; each test case becomes one ctest entry.
# PROCESSORS tells ctest how many cores each case keeps busy (a case that
# runs two players at full speed), so a parallel run does not oversubscribe.
function(vor_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;PROCESSORS" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(VOR_FUZZ)
    # The fuzz build defines test targets (fragments may set their
    # properties) but neither builds nor registers them.
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    return()
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    VOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS PROPERTIES TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${ARG_PROCESSORS})
  # gtest_discover_tests flattens list values in PROPERTIES (a second label
  # would be read as a property name and swallow the ones after it), so the
  # list-valued properties are set by a script ctest runs after discovery.
  set(props "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${props}" "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES\n    LABELS [==[${ARG_LABELS}]==] ENVIRONMENT [==[${ARG_ENV}]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props}")
endfunction()

# vor_fuzz_target(NAME SOURCES ... LIBS ...): a libFuzzer target, built only
# in the clang fuzz build (VOR_FUZZ=ON); scripts/test.sh runs each for a
# bounded time.
function(vor_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VOR_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY VOR_FUZZ_TARGETS ${name})
endfunction()

# vor_bench(NAME SOURCES ... LIBS ...): a Google Benchmark program.
function(vor_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
endfunction()
