# Copies the shared libraries an executable needs from outside the system's
# own library folders (the ones scripts/bootstrap.sh builds into its prefix)
# into a folder beside it, so the executable's folder runs on its own with a
# RUNPATH relative to the executable.
#   cmake -DEXE=<executable> -DDEST=<folder> -DDIRS=<dir|dir> -P CopyRuntimeLibs.cmake
string(REPLACE "|" ";" DIRS "${DIRS}")
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES ${EXE}
  DIRECTORIES ${DIRS}
  RESOLVED_DEPENDENCIES_VAR resolved
  UNRESOLVED_DEPENDENCIES_VAR unresolved
  PRE_EXCLUDE_REGEXES "^ld-linux" "^linux-vdso"
  POST_EXCLUDE_REGEXES "^/lib/" "^/lib64/" "^/usr/lib/" "^/usr/lib64/" "^/usr/local/lib/")
if(unresolved)
  message(FATAL_ERROR "libraries of ${EXE} not found in ${DIRS}: ${unresolved}")
endif()
file(MAKE_DIRECTORY ${DEST})
foreach(lib IN LISTS resolved)
  # The name the loader asks for (the SONAME link) and the file behind it.
  file(COPY ${lib} DESTINATION ${DEST} FOLLOW_SYMLINK_CHAIN)
endforeach()
