# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads), against the static
# libraries that tools/build-windows.sh puts into GR_MUSIC_WINDOWS_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_triplet}-windres)

if(NOT GR_MUSIC_WINDOWS_PREFIX AND DEFINED ENV{GR_MUSIC_WINDOWS_PREFIX})
  set(GR_MUSIC_WINDOWS_PREFIX "$ENV{GR_MUSIC_WINDOWS_PREFIX}")
endif()
# try_compile projects read this file again; the environment carries the prefix to them.
set(ENV{GR_MUSIC_WINDOWS_PREFIX} "${GR_MUSIC_WINDOWS_PREFIX}")

set(CMAKE_FIND_ROOT_PATH /usr/${_triplet} ${GR_MUSIC_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Only the .pc files of the cross-built libraries, never the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} "${GR_MUSIC_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# One self-contained .exe: libgcc, libstdc++ and winpthread linked in, symbols stripped. No
# link time in the PE header, so the same sources link to the same bytes.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -s -Wl,--no-insert-timestamp")
