# Cross-compiles for 64-bit Windows with Debian's mingw-w64. The posix thread model is the one
# whose libstdc++ has std::thread and std::mutex. Test programs run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(pelmora_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${pelmora_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${pelmora_host}-g++-posix)
set(CMAKE_RC_COMPILER ${pelmora_host}-windres)

# Only the mingw sysroot (and prefixes the build adds, such as the cross-built OpenSSL) may
# supply headers and libraries; the build machine's own must never leak in.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${pelmora_host})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
