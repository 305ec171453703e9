# Cross-compiles for 32-bit Windows with Debian's mingw-w64. Test programs run under Wine's
# WoW64, as a 32-bit program runs on 64-bit Windows (Debian's wine32:i386).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(pelmora_host i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
