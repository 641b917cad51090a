# Reproducible artifacts (QUELVAR_REPRODUCIBLE, the release preset): the same
# source, settings and toolchain give the same bytes in any build folder, at
# any time.
#   - Paths: the source and build folders are mapped to fixed names wherever a
#     compiler writes a path (debug information, __FILE__), so nothing of the
#     machine's folders gets into an object file. The build folder is mapped
#     last: it may lie inside the source folder, and GCC tries the mappings
#     from the last one given.
#   - Windows programs carry no link time stamp in their PE header.
#   - Dates the tools take from SOURCE_DATE_EPOCH (tools/make-release sets it
#     to the commit's time).
option(QUELVAR_REPRODUCIBLE "Build reproducible artifacts: no build folder path or link time in them" OFF)
# The Windows builds run inside the native build's folder and read files of
# it: they map that outer folder.
set(QUELVAR_REPRODUCIBLE_BUILD_DIR "${PROJECT_BINARY_DIR}" CACHE PATH
    "The build folder whose path is mapped (a Windows build inside the native one maps the native one)")
if(NOT QUELVAR_REPRODUCIBLE)
  return()
endif()
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=/quelvar-source
                    -ffile-prefix-map=${QUELVAR_REPRODUCIBLE_BUILD_DIR}=/quelvar-build)
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
endif()
