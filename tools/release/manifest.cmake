# Writes a release's manifest, release.json: what was built, from what, with
# what. tools/make-release runs it once the artifacts are in the release
# folder.
#
#   cmake -DOUTPUT=<release.json> -DBUILD_DIR=<the release build> -DIMAGE=<image>
#         -DVERSION=<program version> -DSOURCE_COMMIT=<commit> -DSOURCE_DATE_EPOCH=<seconds>
#         -DTEST_RELEASE=<ON|OFF> -DARTIFACTS=<name|what;...> -P manifest.cmake
#
# The firmware version, the vendor ID and the compilers are read from the
# build's cache, so the manifest names what the build was configured with.
cmake_minimum_required(VERSION 3.25)

foreach(var OUTPUT BUILD_DIR IMAGE VERSION SOURCE_COMMIT SOURCE_DATE_EPOCH TEST_RELEASE ARTIFACTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manifest.cmake: ${var} not set")
  endif()
endforeach()

load_cache(${BUILD_DIR} READ_WITH_PREFIX cache_ QUELVAR_FIRMWARE_VERSION QUELVAR_VENDOR_ID
           CMAKE_CXX_COMPILER QUELVAR_MINGW_I686_CXX)

# The first line of a compiler's --version: its name, package and version.
function(compiler_version compiler out)
  execute_process(COMMAND ${compiler} --version OUTPUT_VARIABLE text COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "\n.*" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
compiler_version(${cache_CMAKE_CXX_COMPILER} linux_compiler)
compiler_version(${cache_QUELVAR_MINGW_I686_CXX} windows_compiler)

file(SIZE ${IMAGE} image_size)
math(EXPR image_blocks "(${image_size} + 1023) / 1024")
file(SHA256 ${IMAGE} image_sha256)
# The vendor ID as four upper-case hexadecimal digits.
math(EXPR vendor "${cache_QUELVAR_VENDOR_ID} + 0x10000" OUTPUT_FORMAT HEXADECIMAL)
string(SUBSTRING "${vendor}" 3 4 vendor)
string(TOUPPER "${vendor}" vendor)

if(TEST_RELEASE)
  set(test_release true)
else()
  set(test_release false)
endif()

set(json "{}")
string(JSON json SET "${json}" format 1)
string(JSON json SET "${json}" product "\"Orvalen Quelvar Firmware Updater\"")
string(JSON json SET "${json}" version "\"${VERSION}\"")
string(JSON json SET "${json}" test_release ${test_release})
string(JSON json SET "${json}" source_commit "\"${SOURCE_COMMIT}\"")
string(JSON json SET "${json}" source_date_epoch ${SOURCE_DATE_EPOCH})
string(JSON json SET "${json}" firmware "{}")
string(JSON json SET "${json}" firmware version "\"${cache_QUELVAR_FIRMWARE_VERSION}\"")
string(JSON json SET "${json}" firmware size ${image_size})
string(JSON json SET "${json}" firmware blocks ${image_blocks})
string(JSON json SET "${json}" firmware sha256 "\"${image_sha256}\"")
string(JSON json SET "${json}" vendor_id "\"0x${vendor}\"")
# Compiler versions are outside text: quoted through a JSON string of its own.
foreach(pair "linux;${linux_compiler}" "windows;${windows_compiler}")
  list(GET pair 0 name)
  list(GET pair 1 version)
  string(REPLACE "\\" "\\\\" version "${version}")
  string(REPLACE "\"" "\\\"" version "${version}")
  if(NOT DEFINED compilers)
    set(compilers "{}")
  endif()
  string(JSON compilers SET "${compilers}" ${name} "\"${version}\"")
endforeach()
string(JSON json SET "${json}" compilers "${compilers}")
set(artifacts "[]")
set(index 0)
foreach(artifact IN LISTS ARTIFACTS)
  string(REPLACE "|" ";" artifact "${artifact}")
  list(GET artifact 0 name)
  list(GET artifact 1 what)
  set(entry "{}")
  string(JSON entry SET "${entry}" file "\"${name}\"")
  string(JSON entry SET "${entry}" what "\"${what}\"")
  string(JSON artifacts SET "${artifacts}" ${index} "${entry}")
  math(EXPR index "${index} + 1")
endforeach()
string(JSON json SET "${json}" artifacts "${artifacts}")
file(WRITE ${OUTPUT} "${json}\n")
