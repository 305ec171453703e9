# What the two Windows toolchain files share; each sets pelmora_host (the compilers' prefix) and
# CMAKE_SYSTEM_PROCESSOR, then includes this. The posix thread model is the one whose libstdc++
# has std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)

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

# `wine` runs either kind of program: a 32-bit one through WoW64 in the same (64-bit) prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
