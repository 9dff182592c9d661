# The third-party libraries the player links: read by this project's build
# (cmake/Dependencies.cmake) and by the player kit's config file, so an
# outside build finds the same ones.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(toml11 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Freetype REQUIRED)
find_package(SDL3 CONFIG REQUIRED)
foreach(module CHDR|libchdr>=0.3 EPOXY|epoxy NICE|nice HARFBUZZ|harfbuzz)
  string(REPLACE "|" ";" module "${module}")
  list(GET module 0 prefix)
  list(GET module 1 spec)
  if(NOT TARGET PkgConfig::${prefix})
    pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${spec})
  endif()
endforeach()
