# 64-bit Windows (PE32+): the twin of the shipped program that runs under a
# 64-bit-only wine for the tests. See mingw-w64-common.cmake.
set(QUELVAR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
