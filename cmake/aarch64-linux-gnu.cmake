# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu, against Debian's arm64
# packages installed through multiarch (libc6-dev:arm64, libmp3lame-dev:arm64,
# libvorbis-dev:arm64, libogg-dev:arm64), as tools/build-linux.sh uses it. Compiler and linker
# flags come from the environment (CXXFLAGS, LDFLAGS), as debhelper passes them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(_triplet aarch64-linux-gnu)
set(_gcc 12)
set(CMAKE_C_COMPILER ${_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_triplet}-g++)

# The C library is Debian's arm64 glibc, the very version (and source package) the amd64 build
# links, not the older copy that the cross compiler carries in /usr/${_triplet}: its headers,
# start files and archives come first. The compiler's own headers keep their order.
set(_cxx /usr/${_triplet}/include/c++/${_gcc})
set(CMAKE_CXX_FLAGS_INIT "-nostdinc -isystem ${_cxx} -isystem ${_cxx}/${_triplet} -isystem ${_cxx}/backward -isystem /usr/lib/gcc-cross/${_triplet}/${_gcc}/include -isystem /usr/include/${_triplet} -isystem /usr/include")
set(CMAKE_C_FLAGS_INIT "-nostdinc -isystem /usr/lib/gcc-cross/${_triplet}/${_gcc}/include -isystem /usr/include/${_triplet} -isystem /usr/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B/usr/lib/${_triplet}/ -L/usr/lib/${_triplet}")

# GR_MUSIC_LINUX_PREFIX, if given, holds libraries built by tools/build-linux.sh: they are found
# there first, and their .pc files first.
if(NOT GR_MUSIC_LINUX_PREFIX AND DEFINED ENV{GR_MUSIC_LINUX_PREFIX})
  set(GR_MUSIC_LINUX_PREFIX "$ENV{GR_MUSIC_LINUX_PREFIX}")
endif()
# try_compile projects read this file again; the environment carries the prefix to them.
set(ENV{GR_MUSIC_LINUX_PREFIX} "${GR_MUSIC_LINUX_PREFIX}")

set(CMAKE_FIND_ROOT_PATH ${GR_MUSIC_LINUX_PREFIX} /)
set(CMAKE_LIBRARY_ARCHITECTURE ${_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Only the arm64 .pc files (and the prefix's), never the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${_triplet}/pkgconfig:/usr/share/pkgconfig")
if(GR_MUSIC_LINUX_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${GR_MUSIC_LINUX_PREFIX}/lib/pkgconfig:$ENV{PKG_CONFIG_LIBDIR}")
endif()
set(ENV{PKG_CONFIG_PATH} "")
