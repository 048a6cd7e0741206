# Cross-compiles the Windows programs on Debian with mingw-w64 (g++-mingw-w64-x86-64-posix:
# 64-bit, POSIX threads, so that std::thread and std::mutex work).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SSD_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SSD_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SSD_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${SSD_MINGW_PREFIX}-windres)

# Look for libraries and headers in the mingw tree only; the host's /usr/include would mix
# glibc headers into a Windows build.
set(CMAKE_FIND_ROOT_PATH /usr/${SSD_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
