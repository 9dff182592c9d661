# Third-party libraries. Debian 12 packages where Debian has them; SDL3 and
# libchdr from the prefix scripts/bootstrap.sh builds (passed in through
# CMAKE_PREFIX_PATH); Dear ImGui compiled here from VOR_IMGUI_DIR.
include(${CMAKE_CURRENT_LIST_DIR}/PlayerDependencies.cmake)
# libchdr's pkg-config names include/libchdr; add its parent as well so
# <libchdr/chd.h> works as on distributions that ship the library.
foreach(dir IN LISTS CHDR_INCLUDE_DIRS)
  get_filename_component(parent ${dir} DIRECTORY)
  set_property(TARGET PkgConfig::CHDR APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${parent})
endforeach()

add_library(vor_stb INTERFACE)
target_include_directories(vor_stb SYSTEM INTERFACE /usr/include/stb)

if(VOR_BUILD_TESTS OR VOR_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VOR_BUILD_BENCH AND NOT VOR_FUZZ)
  find_package(benchmark REQUIRED)
endif()

set(VOR_IMGUI_DIR "" CACHE PATH "Dear ImGui source tree (unpacked by scripts/bootstrap.sh)")
if(VOR_IMGUI_DIR AND EXISTS ${VOR_IMGUI_DIR}/imgui.cpp)
  add_library(vor_imgui STATIC
    ${VOR_IMGUI_DIR}/imgui.cpp ${VOR_IMGUI_DIR}/imgui_draw.cpp ${VOR_IMGUI_DIR}/imgui_tables.cpp
    ${VOR_IMGUI_DIR}/imgui_widgets.cpp ${VOR_IMGUI_DIR}/imgui_demo.cpp
    ${VOR_IMGUI_DIR}/backends/imgui_impl_sdl3.cpp ${VOR_IMGUI_DIR}/backends/imgui_impl_opengl3.cpp
    ${VOR_IMGUI_DIR}/misc/freetype/imgui_freetype.cpp)
  target_include_directories(vor_imgui SYSTEM PUBLIC ${VOR_IMGUI_DIR} ${VOR_IMGUI_DIR}/backends
    ${VOR_IMGUI_DIR}/misc/freetype)
  # 32-bit characters (the launcher's emoji glyphs lie above U+FFFF) and the
  # test-engine hooks, which feed the item recorder compiled in here.
  target_compile_definitions(vor_imgui PUBLIC IMGUI_ENABLE_FREETYPE IMGUI_USE_WCHAR32 IMGUI_ENABLE_TEST_ENGINE)
  target_compile_options(vor_imgui PRIVATE -w)
  target_sources(vor_imgui PRIVATE ${PROJECT_SOURCE_DIR}/launcher/imgui_recorder.cpp)
  target_include_directories(vor_imgui PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(vor_imgui PUBLIC SDL3::SDL3 Freetype::Freetype ${CMAKE_DL_LIBS})
else()
  message(FATAL_ERROR "Dear ImGui sources not found: run scripts/bootstrap.sh (VOR_IMGUI_DIR='${VOR_IMGUI_DIR}')")
endif()
