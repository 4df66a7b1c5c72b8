# Cross-builds for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix,
# binutils-mingw-w64-x86-64). The posix flavour of the compiler is the one whose std::thread works.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(EVENTLOG_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${EVENTLOG_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${EVENTLOG_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${EVENTLOG_MINGW_PREFIX}-windres)
set(EVENTLOG_WINDMC ${EVENTLOG_MINGW_PREFIX}-windmc)
set(EVENTLOG_WINDRES ${EVENTLOG_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${EVENTLOG_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Libraries cross-built for the agent outside the toolchain's own root: OpenSSL (scripts/build-openssl-windows),
# found below OPENSSL_ROOT_DIR.
if(OPENSSL_ROOT_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})
endif()
