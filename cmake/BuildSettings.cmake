# Build settings a release sets to the mouse maker's values. The defaults are
# placeholders of ours: they match the simulated mouse, never a real one.

set(QUELVAR_VENDOR_ID "0x4F51" CACHE STRING
    "USB vendor ID of the mouse (placeholder; a release build sets the maker's ID)")
set(QUELVAR_BOOTLOADER_GUARD "0x51,0x56,0x4C" CACHE STRING
    "The three guard bytes of the enter-bootloader request, in wire order (placeholder; a release build sets the firmware's value)")

if(NOT QUELVAR_VENDOR_ID MATCHES "^0x[0-9A-Fa-f]([0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?)$")
  message(FATAL_ERROR "QUELVAR_VENDOR_ID must be a 16-bit hexadecimal number such as 0x4F51, not '${QUELVAR_VENDOR_ID}'")
endif()
set(_byte "0x[0-9A-Fa-f][0-9A-Fa-f]?")
if(NOT QUELVAR_BOOTLOADER_GUARD MATCHES "^${_byte},${_byte},${_byte}$")
  message(FATAL_ERROR "QUELVAR_BOOTLOADER_GUARD must be three hexadecimal bytes such as 0x51,0x56,0x4C, not '${QUELVAR_BOOTLOADER_GUARD}'")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/build_settings.h @ONLY)
add_library(quelvar_build_settings INTERFACE)
target_include_directories(quelvar_build_settings INTERFACE ${PROJECT_BINARY_DIR}/generated)
