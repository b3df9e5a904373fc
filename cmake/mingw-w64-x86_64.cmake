# Cross build for 64-bit Windows with Debian's mingw-w64 (package g++-mingw-w64-x86-64).
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DFLASHMON_GUI=OFF
#
# The posix thread model gives std::thread and std::mutex; everything is linked statically so
# the .exe files run without any mingw DLL beside them (under Wine or on Windows).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FLASHMON_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FLASHMON_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FLASHMON_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${FLASHMON_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${FLASHMON_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest runs the test programs through CMAKE_CROSSCOMPILING_EMULATOR when it is given, for
# instance -DCMAKE_CROSSCOMPILING_EMULATOR=wine (tests/windows/run.sh passes a wrapper).
