# Cross build for 32-bit Windows with MinGW-w64 (Debian mingw-w64, posix
# thread model): the same build as cmake/mingw-w64.cmake, for i686, its tests
# run by 32-bit Wine (Debian's wine32 from the i386 architecture).
#
#   cmake --preset windows-x86      (build-win32/)

set(CMAKE_SYSTEM_PROCESSOR x86)
set(NUVARI_MINGW_TRIPLE i686-w64-mingw32)
set(NUVARI_WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
