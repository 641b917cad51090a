# The Windows program.
#
# Configured with a mingw-w64 toolchain (cmake/toolchains/), the project builds
# the Windows program with the core and the simulated mouse; the native tests
# and benchmarks are left out.
#
# Configured natively, the project also builds the Windows program when the
# mingw-w64 -posix compilers are installed, as external projects of its own
# sources: the shipped 32-bit program (windows-i686/) and, when the tests are
# built, a 64-bit twin with the test programs (windows-x86_64/), which run
# under wine as CTest tests. Both embed the native build's firmware image and
# settings.
if(WIN32)
  if(CMAKE_CROSSCOMPILING AND QUELVAR_PLACEHOLDER_IMAGE)
    message(FATAL_ERROR "A cross build does not make the placeholder image itself: set QUELVAR_FIRMWARE_IMAGE "
                        "to the image to embed (the native build's is generated/placeholder_firmware.bin)")
  endif()
  # Of the tests, a cross build makes the Windows test programs only, and only
  # when asked (tests/win32/programs/).
  option(QUELVAR_WIN32_TEST_PROGRAMS "Build the Windows test programs that run under wine" OFF)
  set(QUELVAR_BUILD_TESTS ${QUELVAR_WIN32_TEST_PROGRAMS})
  set(QUELVAR_BUILD_BENCHMARKS OFF)
  # Windows XP is the oldest system the program runs on: the headers declare
  # nothing newer, so a newer function cannot be called by mistake.
  add_compile_definitions(_WIN32_WINNT=0x0501 WINVER=0x0501 UNICODE _UNICODE)
  # The header-only libraries quelvar-flash.exe and its scenario files are
  # written with, from the folder the native build copied them to: only
  # these headers, never the host's whole include folder.
  set(QUELVAR_HEADER_ONLY_INCLUDE "" CACHE PATH "Folder with CLI/ and nlohmann/ for quelvar-flash.exe")
  if(QUELVAR_HEADER_ONLY_INCLUDE)
    foreach(target CLI11::CLI11 nlohmann_json::nlohmann_json)
      add_library(${target} INTERFACE IMPORTED GLOBAL)
      set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${QUELVAR_HEADER_ONLY_INCLUDE}
                                                 INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${QUELVAR_HEADER_ONLY_INCLUDE})
    endforeach()
  endif()
  # The programs' resource scripts carry the firmware image
  # (quelvar_embed_firmware_image) and the version as VERSIONINFO writes it.
  enable_language(RC)
  set(QUELVAR_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${PROJECT_VERSION_TWEAK}")
  # The Windows folders (device/win32/, app/win32/, tests/win32/programs/) are
  # added by their parents for this build.
  return()
endif()

option(QUELVAR_WINDOWS_BUILD "Build and test the Windows program when mingw-w64 is installed" ON)
if(NOT QUELVAR_WINDOWS_BUILD)
  return()
endif()
find_program(QUELVAR_MINGW_I686_CXX i686-w64-mingw32-g++-posix)
find_program(QUELVAR_MINGW_X86_64_CXX x86_64-w64-mingw32-g++-posix)
find_program(QUELVAR_MINGW_I686_CC i686-w64-mingw32-gcc-posix)
if(NOT QUELVAR_MINGW_I686_CXX OR NOT QUELVAR_MINGW_X86_64_CXX OR NOT QUELVAR_MINGW_I686_CC)
  message(STATUS "Windows program: not built (the mingw-w64 -posix compilers are not installed; tools/deps/windows.txt)")
  return()
endif()
# The sanitizer builds check the native code; the Windows build would be the
# same as the default build's.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  message(STATUS "Windows program: built by the default build, not by this sanitizer build")
  return()
endif()

# The console flasher needs CLI11 and nlohmann_json, which are header-only:
# their headers (and nothing else of this machine's include folder) are copied
# for the cross builds.
find_path(QUELVAR_CLI11_INCLUDE CLI/CLI.hpp)
find_path(QUELVAR_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp)
set(_header_only ${PROJECT_BINARY_DIR}/windows-headers)
# The console flasher's target in the cross builds; empty when it is not built
# (tests/win32/ then tests the dialog only).
set(QUELVAR_WINDOWS_FLASHER quelvar-flash)
if(QUELVAR_CLI11_INCLUDE AND QUELVAR_NLOHMANN_JSON_INCLUDE)
  file(REMOVE_RECURSE ${_header_only})
  file(COPY ${QUELVAR_CLI11_INCLUDE}/CLI ${QUELVAR_NLOHMANN_JSON_INCLUDE}/nlohmann DESTINATION ${_header_only})
else()
  message(WARNING "CLI11 or nlohmann_json headers not found (tools/deps/cli.txt): quelvar-flash.exe is not built")
  set(_header_only "")
  set(QUELVAR_WINDOWS_FLASHER "")
endif()

include(ExternalProject)
set(QUELVAR_WINDOWS_I686_DIR ${PROJECT_BINARY_DIR}/windows-i686)
set(QUELVAR_WINDOWS_X86_64_DIR ${PROJECT_BINARY_DIR}/windows-x86_64)
# -O2: at -O3 GCC 12 reports false -Wrestrict overlaps inside std::string.
set(_windows_cache_args
    -DCMAKE_BUILD_TYPE:STRING=Release
    "-DCMAKE_CXX_FLAGS_RELEASE:STRING=-O2 -DNDEBUG"
    "-DCMAKE_C_FLAGS_RELEASE:STRING=-O2 -DNDEBUG"
    -DQUELVAR_FIRMWARE_IMAGE:FILEPATH=${QUELVAR_FIRMWARE_IMAGE_FILE}
    -DQUELVAR_FIRMWARE_VERSION:STRING=${QUELVAR_FIRMWARE_VERSION}
    -DQUELVAR_VENDOR_ID:STRING=${QUELVAR_VENDOR_ID}
    -DQUELVAR_BOOTLOADER_GUARD:STRING=${QUELVAR_BOOTLOADER_GUARD}
    -DQUELVAR_WARNINGS_AS_ERRORS:BOOL=${QUELVAR_WARNINGS_AS_ERRORS}
    -DQUELVAR_HEADER_ONLY_INCLUDE:PATH=${_header_only}
    -DQUELVAR_REPRODUCIBLE:BOOL=${QUELVAR_REPRODUCIBLE}
    -DQUELVAR_REPRODUCIBLE_BUILD_DIR:PATH=${QUELVAR_REPRODUCIBLE_BUILD_DIR})

# Each build runs in the console pool, one at a time, two compilers at most.
ExternalProject_Add(quelvar_windows_i686
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${QUELVAR_WINDOWS_I686_DIR}
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/mingw-w64-i686.cmake
  CMAKE_CACHE_ARGS ${_windows_cache_args}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel 2 --target quelvar_updater_win32 ${QUELVAR_WINDOWS_FLASHER}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_CONFIGURE ON
  USES_TERMINAL_BUILD ON)
# The image target is made further down the tree.
add_dependencies(quelvar_windows_i686 quelvar_firmware_image)
# The twin is for the tests only.
if(NOT QUELVAR_BUILD_TESTS)
  return()
endif()
# With the console flasher come its own test programs (tests/win32/programs/).
set(_flasher_test_programs "")
if(QUELVAR_WINDOWS_FLASHER)
  set(_flasher_test_programs quelvar_session_end_test quelvar_console_probe)
endif()
ExternalProject_Add(quelvar_windows_x86_64
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${QUELVAR_WINDOWS_X86_64_DIR}
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/mingw-w64-x86_64.cmake
  CMAKE_CACHE_ARGS ${_windows_cache_args} -DQUELVAR_WIN32_SIMULATED_MOUSE:BOOL=ON -DQUELVAR_WIN32_TEST_PROGRAMS:BOOL=ON
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel 2 --target quelvar_updater_win32
                quelvar_updater_simulated_mouse quelvar_win32_backend_test quelvar_window_probe ${QUELVAR_WINDOWS_FLASHER}
                ${_flasher_test_programs}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_CONFIGURE ON
  USES_TERMINAL_BUILD ON)
add_dependencies(quelvar_windows_x86_64 quelvar_firmware_image quelvar_windows_i686)
# Their tests are in tests/win32/.
