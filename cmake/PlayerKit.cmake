# The player kit: the player's libraries exported from this build tree for a
# small outside CMake build (the SDK's rebuild command) that compiles a
# game's generated units and links them into a player of its own.
#
#   ${CMAKE_BINARY_DIR}/player_kit/
#     VorPlayerConfig.cmake    find_package(VorPlayer CONFIG) entry: finds the
#                              third-party libraries again, includes the
#                              targets, sets VOR_PLAYER_* (below)
#     VorPlayerTargets.cmake   vor:: imported targets of the player libraries
#                              (export() of this build tree)
#     include/                 the runtime headers generated units include
#     CopyRuntimeLibs.cmake    the player folder's lib/ step
#     PlayerDependencies.cmake the third-party lookups (shared with this build)
#
# Variables the config file sets:
#   VOR_PLAYER_LINK_LIBRARIES   the player's link line, generated units left
#                               out (its core group as a RESCAN link group)
#   VOR_PLAYER_INCLUDE_DIR      include/ above
#   VOR_PLAYER_RUNTIME_LIB_DIRS folders of the shared libraries lib/ carries ("|" list)
#   VOR_PLAYER_COPY_RUNTIME_LIBS the script filling lib/
#   VOR_PLAYER_ASSETS_DIR       the player folder's assets/
#   VOR_PLAYER_BIOS             the bundled BIOS image (bios/ in the player folder)
#
# vor_player_kit(LINK <player link line> EXCLUDE <targets> MAIN <target>
#                ASSETS <dir> BIOS <file> LIB_DIRS <dirs>)
# records what the export needs; the export itself is written once every
# folder has been read, so the link closure is complete.

set(VOR_PLAYER_KIT_DIR ${CMAKE_BINARY_DIR}/player_kit CACHE INTERNAL "folder of the exported player libraries")

# Project targets a target links, generator expressions reduced to their
# target (LINK_ONLY, LINK_GROUP, LINK_LIBRARY), directory markers dropped.
function(vor_kit_link_targets out)
  set(found)
  foreach(item IN LISTS ARGN)
    if(item MATCHES "^::@")
      continue()
    endif()
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    string(REGEX REPLACE "^\\$<LINK_(GROUP|LIBRARY):[A-Z_]+,(.*)>$" "\\2" item "${item}")
    string(REPLACE "," ";" parts "${item}")
    foreach(part IN LISTS parts)
      if(TARGET ${part})
        list(APPEND found ${part})
      endif()
    endforeach()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(vor_player_kit)
  cmake_parse_arguments(ARG "" "MAIN;ASSETS;BIOS;LIB_DIRS" "LINK;EXCLUDE" ${ARGN})
  set_property(GLOBAL PROPERTY VOR_KIT_LINK "${ARG_LINK}")
  set_property(GLOBAL PROPERTY VOR_KIT_EXCLUDE "${ARG_EXCLUDE}")
  set_property(GLOBAL PROPERTY VOR_KIT_MAIN "${ARG_MAIN}")
  set_property(GLOBAL PROPERTY VOR_KIT_ASSETS "${ARG_ASSETS}")
  set_property(GLOBAL PROPERTY VOR_KIT_BIOS "${ARG_BIOS}")
  set_property(GLOBAL PROPERTY VOR_KIT_LIB_DIRS "${ARG_LIB_DIRS}")
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vor_player_kit_write)
endfunction()

function(vor_player_kit_write)
  get_property(link GLOBAL PROPERTY VOR_KIT_LINK)
  get_property(exclude GLOBAL PROPERTY VOR_KIT_EXCLUDE)
  get_property(main GLOBAL PROPERTY VOR_KIT_MAIN)
  get_property(assets GLOBAL PROPERTY VOR_KIT_ASSETS)
  get_property(bios GLOBAL PROPERTY VOR_KIT_BIOS)
  get_property(lib_dirs GLOBAL PROPERTY VOR_KIT_LIB_DIRS)
  set(kit ${VOR_PLAYER_KIT_DIR})

  # Every project target the link line reaches, the excluded ones left out.
  vor_kit_link_targets(pending ${link} ${main})
  set(closure)
  while(pending)
    list(POP_FRONT pending t)
    if(t IN_LIST closure OR t IN_LIST exclude)
      continue()
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    list(APPEND closure ${t})
    get_target_property(type ${t} TYPE)
    set(deps)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    get_target_property(ideps ${t} INTERFACE_LINK_LIBRARIES)
    foreach(list_var deps ideps)
      if(${list_var})
        vor_kit_link_targets(more ${${list_var}})
        list(APPEND pending ${more})
      endif()
    endforeach()
  endwhile()
  export(TARGETS ${closure} NAMESPACE vor:: FILE ${kit}/VorPlayerTargets.cmake)

  # The link line with vor:: names, the excluded targets dropped.
  set(kit_link vor::${main})
  foreach(item IN LISTS link)
    if(item MATCHES "^\\$<LINK_GROUP:([A-Z_]+),(.*)>$")
      set(feature ${CMAKE_MATCH_1})
      string(REPLACE "," ";" parts "${CMAKE_MATCH_2}")
      set(kept)
      foreach(part IN LISTS parts)
        if(NOT part IN_LIST exclude)
          list(APPEND kept vor::${part})
        endif()
      endforeach()
      list(JOIN kept "," kept)
      list(APPEND kit_link "$<LINK_GROUP:${feature},${kept}>")
    elseif(item MATCHES "^\\$<")
      vor_kit_link_targets(inner ${item})
      list(REMOVE_ITEM inner ${exclude})
      if(inner)
        message(FATAL_ERROR "player kit: cannot carry the link item ${item}")
      endif()
    elseif(TARGET ${item} AND NOT item IN_LIST exclude)
      list(APPEND kit_link vor::${item})
    elseif(NOT TARGET ${item})
      list(APPEND kit_link ${item})
    endif()
  endforeach()
  # The player is C++: its runtime, for a link driven as C. A sanitized
  # build's libraries need the sanitizers' runtimes too.
  list(APPEND kit_link stdc++ m)
  if(VOR_SANITIZE)
    list(APPEND kit_link -fsanitize=${VOR_SANITIZE})
  endif()

  file(MAKE_DIRECTORY ${kit}/include/psx-runtime/core)
  foreach(header psx_runtime.h dispatch_game_unit.h dispatch_bios_unit.h)
    configure_file(${PROJECT_SOURCE_DIR}/psx-runtime/core/${header} ${kit}/include/psx-runtime/core/${header} COPYONLY)
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/CopyRuntimeLibs.cmake ${kit}/CopyRuntimeLibs.cmake COPYONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/PlayerDependencies.cmake ${kit}/PlayerDependencies.cmake COPYONLY)
  set(VOR_KIT_PREFIX_PATH "${CMAKE_PREFIX_PATH}")
  set(VOR_KIT_LINK "${kit_link}")
  set(VOR_KIT_ASSETS "${assets}")
  set(VOR_KIT_BIOS "${bios}")
  set(VOR_KIT_LIB_DIRS "${lib_dirs}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/VorPlayerConfig.cmake.in ${kit}/VorPlayerConfig.cmake @ONLY)
endfunction()
