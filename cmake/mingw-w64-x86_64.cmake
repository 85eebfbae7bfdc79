# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix threads, so
# std::thread and std::mutex work).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QM_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QM_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QM_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QM_MINGW_HOST}-windres)
set(CMAKE_AR ${QM_MINGW_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QM_MINGW_HOST}-ranlib CACHE FILEPATH "")

# Headers and libraries from the mingw sysroot and the cross-built dependencies;
# programs (code generators, node) from the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${QM_MINGW_HOST})
if(DEFINED ENV{QM_WINDOWS_DEPS})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{QM_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
