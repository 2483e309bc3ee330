# Cross build for 64-bit Windows with MinGW-w64 (Debian mingw-w64, posix thread model).
#
#   cmake -S . -B build-win -G Ninja --toolchain cmake/mingw-w64.cmake
#
# cmake/mingw-w64-i686.cmake sets the triple and Wine's architecture for the
# 32-bit face and then reads this file.
#
# Every binary links libgcc, libstdc++ and winpthread statically, so NUVARI.dll
# and the test programs import only system DLLs (KERNEL32, SETUPAPI, WINUSB,
# msvcrt) and run on a clean Windows machine. Tests run under Wine through
# cmake/wine.sh in a prefix of the build's own.

set(CMAKE_SYSTEM_NAME Windows)
if(NOT NUVARI_MINGW_TRIPLE)
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(NUVARI_MINGW_TRIPLE x86_64-w64-mingw32)
  set(NUVARI_WINE_ARCH win64)
endif()
find_program(CMAKE_C_COMPILER ${NUVARI_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${NUVARI_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${NUVARI_MINGW_TRIPLE}-windres)
find_program(CMAKE_DLLTOOL ${NUVARI_MINGW_TRIPLE}-dlltool)
find_program(CMAKE_OBJDUMP ${NUVARI_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${NUVARI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static makes the driver pick libwinpthread.a over libwinpthread.dll.a as well
# as the static libgcc and libstdc++; system DLLs are still linked through their
# import libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine; the prefix lives in the build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/wine.sh;--arch;${NUVARI_WINE_ARCH};--prefix;${CMAKE_BINARY_DIR}/wine-prefix")
