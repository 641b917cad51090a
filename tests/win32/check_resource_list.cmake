# Checks that `wrestool -l` (icoutils) lists the resources the shipped program
# is made of: the firmware image FWFILE 137 of its exact size, dialog 102, icon
# group 128, the version and the manifest.
#
#   cmake -DWRESTOOL=<wrestool> -DEXECUTABLE=<exe> -DIMAGE_SIZE=<bytes> -P check_resource_list.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${WRESTOOL} -l ${EXECUTABLE} OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "wrestool -l failed on ${EXECUTABLE}")
endif()
message(STATUS "wrestool -l:\n${listing}")

set(expected
    "--type='FWFILE' --name=137 --language=[0-9]+ \\[offset=0x[0-9a-f]+ size=${IMAGE_SIZE}\\]"
    "--type=5 --name=102 "
    "--type=14 --name=128 "
    "--type=16 --name=1 "
    "--type=24 --name=1 ")
set(missing "")
foreach(pattern IN LISTS expected)
  if(NOT listing MATCHES "${pattern}")
    list(APPEND missing "${pattern}")
  endif()
endforeach()
if(missing)
  string(REPLACE ";" "\n  " missing "${missing}")
  message(FATAL_ERROR "${EXECUTABLE}: wrestool lists no resource matching\n  ${missing}")
endif()
