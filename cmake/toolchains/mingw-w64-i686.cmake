# 32-bit Windows (PE32), the shipped program. See mingw-w64-common.cmake.
set(QUELVAR_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
