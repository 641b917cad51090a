# Checks three house rules over the source tree; run by CTest (tests/CMakeLists.txt).
#   cmake -DSOURCE_DIR=<tree> -DLAYERING=<include_layering.cmake> [-DSTATUS_TEXTS=<header>]
#         -P CheckSourceRules.cmake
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
# 3. How an attempt ended is read from its AttemptResult, never from its
#    status text: outside update/, which owns the texts, code neither names
#    a status:: text constant nor holds a string literal that is a status text
#    or the start of one (8 characters or more). A comparison, a search or a
#    cut of a status text needs one of the two, wherever its parts sit, so
#    naming them is refused outright. The rule covers the shipped code, the
#    benchmark, the fuzzers and the test machinery that judges attempts
#    (tests/kernel, tests/support, tests/sweep), but not files named *_test.cc:
#    tests check the texts as the user sees them. Comments may quote a text.
#    The texts and their constants are read from STATUS_TEXTS (by default the
#    tree's update/attempt_result.h), so the rule follows them as they change.
cmake_minimum_required(VERSION 3.25)

include(${LAYERING})
set(shipped base device protocol image update sim app)
set(textReaders base device protocol image sim app bench fuzz tests/kernel tests/support tests/sweep)
set(kMinimumTextStart 8)

# The status texts and the names of their constants.
if(NOT DEFINED STATUS_TEXTS)
  set(STATUS_TEXTS ${SOURCE_DIR}/update/attempt_result.h)
endif()
if(NOT EXISTS ${STATUS_TEXTS})
  message(FATAL_ERROR "No status texts at ${STATUS_TEXTS}")
endif()
file(STRINGS ${STATUS_TEXTS} textLines REGEX "constexpr const char\\* k[A-Za-z0-9_]+ = \"")
set(textNames "")
set(texts "")
foreach(line IN LISTS textLines)
  if(line MATCHES "constexpr const char\\* (k[A-Za-z0-9_]+) = \"([^\"]+)\";")
    list(APPEND textNames ${CMAKE_MATCH_1})
    list(APPEND texts "${CMAKE_MATCH_2}")
  endif()
endforeach()
list(LENGTH textNames textCount)
if(textCount LESS 10)
  # A check that found no texts would pass anything.
  message(FATAL_ERROR "Only ${textCount} status texts found in ${STATUS_TEXTS}")
endif()
list(JOIN textNames "|" textNamePattern)

# Whether a file is held to rule 3.
function(reads_texts file out)
  set(result FALSE)
  if(NOT file MATCHES "_test\\.cc$")
    foreach(folder IN LISTS textReaders)
      string(LENGTH "${folder}/" length)
      string(SUBSTRING "${file}" 0 ${length} start)
      if(start STREQUAL "${folder}/")
        set(result TRUE)
      endif()
    endforeach()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The breaches of rule 3 in one line of file.
function(status_text_uses file number line out)
  set(found "")
  # No status text holds a semicolon; in a CMake list one would split the line.
  string(REPLACE ";" "," line "${line}")
  # Whole-line comments, and the body of a block comment.
  if(line MATCHES "^[ \t]*(//|/\\*|\\*)")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  # The code before a trailing comment, its literals blanked out, and those literals.
  set(literalPattern "\"([^\"\\\\]|\\\\.)*\"")
  string(REGEX MATCHALL "${literalPattern}" literals "${line}")
  string(REGEX REPLACE "${literalPattern}" "\"\"" code "${line}")
  string(FIND "${code}" "//" comment)
  if(comment GREATER -1)
    string(SUBSTRING "${code}" 0 ${comment} code)
  endif()
  string(REGEX MATCHALL "\"\"" kept "${code}")
  list(LENGTH kept keptCount)
  string(REGEX MATCHALL "(^|[^A-Za-z0-9_])status::(${textNamePattern})([^A-Za-z0-9_]|$)" names "${code}")
  foreach(name IN LISTS names)
    string(REGEX MATCH "status::[A-Za-z0-9_]+" name "${name}")
    list(APPEND found "${file}:${number}: names ${name} outside update/, read the AttemptResult instead")
  endforeach()
  # (The directive's semicolon is a comma by now.)
  if(code MATCHES "using[ \t]+namespace[ \t]+(quelvar::)?status[ \t]*,")
    list(APPEND found "${file}:${number}: brings the status texts into scope outside update/, read the AttemptResult instead")
  endif()
  set(index 0)
  foreach(literal IN LISTS literals)
    if(NOT index LESS keptCount)
      break()
    endif()
    math(EXPR index "${index} + 1")
    string(LENGTH "${literal}" length)
    math(EXPR length "${length} - 2")
    string(SUBSTRING "${literal}" 1 ${length} content)
    foreach(text IN LISTS texts)
      string(FIND "${text}" "${content}" at)
      string(FIND "${content}" "${text}" within)
      if((at EQUAL 0 AND length GREATER_EQUAL kMinimumTextStart) OR within GREATER -1)
        list(APPEND found "${file}:${number}: holds the status text \"${text}\" outside update/, read the AttemptResult instead")
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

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
  reads_texts("${file}" checkTexts)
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
    if(checkTexts AND (line MATCHES "status" OR line MATCHES "\""))
      status_text_uses("${file}" ${number} "${line}" uses)
      list(APPEND violations ${uses})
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
