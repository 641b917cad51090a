# Build settings a release sets to the mouse maker's values. The defaults are
# placeholders of ours: they match the simulated mouse, never a real one.

set(QUELVAR_VENDOR_ID "0x4F51" CACHE STRING
    "USB vendor ID of the mouse (placeholder; a release build sets the maker's ID)")
set(QUELVAR_BOOTLOADER_GUARD "0x51,0x56,0x4C" CACHE STRING
    "The three guard bytes of the enter-bootloader request, in wire order (placeholder; a release build sets the firmware's value)")

set(QUELVAR_FIRMWARE_VERSION "3.02" CACHE STRING
    "Firmware version of the embedded image (QUELVAR_FIRMWARE_IMAGE) as the mouse shows it, e.g. 3.02")

if(NOT QUELVAR_VENDOR_ID MATCHES "^0x[0-9A-Fa-f]([0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?)$")
  message(FATAL_ERROR "QUELVAR_VENDOR_ID must be a 16-bit hexadecimal number such as 0x4F51, not '${QUELVAR_VENDOR_ID}'")
endif()
set(_byte "0x[0-9A-Fa-f][0-9A-Fa-f]?")
if(NOT QUELVAR_BOOTLOADER_GUARD MATCHES "^${_byte},${_byte},${_byte}$")
  message(FATAL_ERROR "QUELVAR_BOOTLOADER_GUARD must be three hexadecimal bytes such as 0x51,0x56,0x4C, not '${QUELVAR_BOOTLOADER_GUARD}'")
endif()

# The mouse writes its version as decimal digits in hexadecimal positions: 3.02
# is 0x0302, 12.34 is 0x1234.
if(NOT QUELVAR_FIRMWARE_VERSION MATCHES "^([0-9][0-9]?)\\.([0-9][0-9])$")
  message(FATAL_ERROR "QUELVAR_FIRMWARE_VERSION must be the image's version as the mouse shows it, a number with "
                      "two decimals such as 3.02, not '${QUELVAR_FIRMWARE_VERSION}'")
endif()
set(_minor "${CMAKE_MATCH_2}")
set(_major "0${CMAKE_MATCH_1}")
string(LENGTH "${_major}" _length)
math(EXPR _from "${_length} - 2")
string(SUBSTRING "${_major}" ${_from} 2 _major)
set(QUELVAR_FIRMWARE_VERSION_NUMBER "0x${_major}${_minor}")
message(STATUS "Firmware version of the image: ${QUELVAR_FIRMWARE_VERSION} (${QUELVAR_FIRMWARE_VERSION_NUMBER} as the mouse reports it)")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/build_settings.h @ONLY)
add_library(quelvar_build_settings INTERFACE)
target_include_directories(quelvar_build_settings INTERFACE ${PROJECT_BINARY_DIR}/generated)
