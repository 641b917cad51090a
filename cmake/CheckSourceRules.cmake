# Checks two house rules over the source tree; run by CTest (tests/CMakeLists.txt).
#   cmake -DSOURCE_DIR=<tree> -DLAYERING=<include_layering.cmake> -P CheckSourceRules.cmake
#
# 1. Includes run one way: a file in a folder includes headers of its own
#    folder and of the folders its libraries link (LAYERING, written by
#    cmake/IncludeLayering.cmake), never of a folder that links it or of one
#    it does not link at all. Folders that build no target in this
#    configuration (the Windows program in a Linux build) are named and their
#    includes, and includes of them, are not checked.
# 2. The shipped code reads no environment variable: nothing outside the
#    program points it at other devices or files. The folders of the core,
#    the simulated mouse and the front ends may not call getenv.
cmake_minimum_required(VERSION 3.25)

include(${LAYERING})
set(shipped base device protocol image update sim app)

include(${CMAKE_CURRENT_LIST_DIR}/ProjectTree.cmake)

# Top-level folders: those of the tree and those the layering knows.
file(GLOB top RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(folder IN LISTS LAYER_FOLDERS)
  string(REGEX MATCH "^[^/]+" first "${folder}")
  list(APPEND top ${first})
endforeach()
set(violations "")
set(unchecked "")
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cc ${SOURCE_DIR}/*.cpp)
foreach(file IN LISTS files)
  if(file MATCHES "^build/" OR NOT file MATCHES "/")
    continue()
  endif()
  get_filename_component(directory "${file}" DIRECTORY)
  quelvar_folder_of("${directory}" folder)
  file(STRINGS ${SOURCE_DIR}/${file} lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(REGEX MATCH "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"" include "${line}")
    if(include)
      set(header "${CMAKE_MATCH_1}")
      if(NOT header MATCHES "/")
        continue()
      endif()
      string(REGEX MATCH "^[^/]+" headerTop "${header}")
      if(NOT headerTop IN_LIST top)
        continue()
      endif()
      if(NOT folder IN_LIST LAYER_FOLDERS)
        list(APPEND unchecked ${folder})
        continue()
      endif()
      get_filename_component(headerDirectory "${header}" DIRECTORY)
      quelvar_folder_of("${headerDirectory}" headerFolder)
      if(NOT headerFolder IN_LIST LAYER_FOLDERS)
        list(APPEND unchecked ${headerFolder})
        continue()
      endif()
      string(MAKE_C_IDENTIFIER "${folder}" key)
      if(NOT headerFolder STREQUAL folder AND NOT headerFolder IN_LIST LAYER_ALLOWED_${key})
        list(APPEND violations "${file}:${number}: includes ${header}, but ${folder} does not link ${headerFolder}")
      endif()
    endif()
    string(REGEX MATCH "^[^/]+" fileTop "${file}")
    if(fileTop IN_LIST shipped AND line MATCHES "(^|[^A-Za-z_])(secure_)?getenv[ \t]*\\(")
      list(APPEND violations "${file}:${number}: reads the environment in shipped code")
    endif()
  endforeach()
endforeach()

if(unchecked)
  list(REMOVE_DUPLICATES unchecked)
  message(STATUS "Not built in this configuration, includes not checked: ${unchecked}")
endif()
if(violations)
  list(JOIN violations "\n" text)
  message(FATAL_ERROR "House rules broken:\n${text}")
endif()
list(LENGTH files count)
message(STATUS "House rules hold in ${count} files")
