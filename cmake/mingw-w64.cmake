# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads, so
# std::thread and std::mutex work). One static .exe that runs on a clean
# Windows; Wine runs the test executables.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KELVANE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KELVANE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELVANE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KELVANE_MINGW}-windres)
set(CMAKE_AR ${KELVANE_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KELVANE_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

# Boost is header-only for us, but /usr/include must not become a search
# folder: glibc's headers would shadow MinGW's. A staging folder holds only
# a link to Boost.
set(KELVANE_MINGW_STAGING ${CMAKE_BINARY_DIR}/mingw-staging)
file(MAKE_DIRECTORY ${KELVANE_MINGW_STAGING}/include)
file(CREATE_LINK /usr/include/boost ${KELVANE_MINGW_STAGING}/include/boost SYMBOLIC)
set(CMAKE_FIND_ROOT_PATH /usr/${KELVANE_MINGW} ${KELVANE_MINGW_STAGING})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Heavy translation units (Beast, Asio) overflow COFF's section count.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")

find_program(KELVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KELVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVANE_WINE})
endif()
