#!/usr/bin/env bash
# Builds the Windows release, dist/GR_MUSIC-1.1-win64.zip, on a Debian machine.
#   bash tools/build-windows.sh [SHA1]      (or GR_MUSIC_SHA1=... in the environment)
# Without a digest the build accepts the reference music file, as a plain CMake build does.
#
# libogg, libvorbis and lame are cross-built from Debian's own source packages, the
# versions the Linux build links, with the compiler flags Debian builds them with, so
# the .exe encodes the same bytes. They go into build-windows/prefix once; later runs
# reuse them and rebuild only GR_MUSIC.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$root/build-windows
prefix=$work/prefix
host=x86_64-w64-mingw32
digest=${1:-${GR_MUSIC_SHA1:-}}
jobs=$(nproc)
if [ "$jobs" -gt 6 ]; then jobs=6; fi

log() { printf '== %s\n' "$*"; }

log "packages"
# The Linux -dev packages fix the library versions; wine runs the tests.
bash tools/install-packages.sh g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 \
  zip unzip dpkg-dev xz-utils

# ---- Sources: Debian's source packages, through a private apt configuration ---------------

# shellcheck source=tools/debian-sources.sh
source tools/debian-sources.sh

log "sources"
ogg_src=$(fetch_source libogg-dev)
vorbis_src=$(fetch_source libvorbis-dev)
lame_src=$(fetch_source libmp3lame-dev)
printf '   %s\n' "${ogg_src##*/}" "${vorbis_src##*/}" "${lame_src##*/}"

# ---- The three libraries, static, into the prefix --------------------------------------------

# Debian's flags for these packages (each debian/rules asks for hardening=+all). Dropped for
# Windows: the stack protector and _FORTIFY_SOURCE, which need a libssp that Windows lacks,
# and the ELF-only linker flags. Neither changes what the code computes. -ffile-prefix-map
# stays: lame's assert messages name their source files, and it keeps this checkout's path
# out of the .exe.
export CC=$host-gcc-posix CXX=$host-g++-posix
# pkg-config sees only the prefix, never the machine's own Linux libraries.
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
# dpkg-buildflags asks the compiler for its target, so it runs with the native one.
debian_flags=$(env -u CC DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS)
debian_cppflags=$(env -u CC DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)
drop_for_windows() {
  local flag kept=()
  for flag in $1; do
    case $flag in
      -fstack-protector* | -fstack-clash-protection | -D_FORTIFY_SOURCE=*) ;;
      *) kept+=("$flag") ;;
    esac
  done
  printf '%s' "${kept[*]}"
}
cflags=$(drop_for_windows "$debian_flags")
cppflags=$(drop_for_windows "$debian_cppflags")

# Builds one library unless the prefix already holds this version built with these flags.
#   build_library NAME SOURCE_DIR EXTRA_CFLAGS CONFIGURE_ARGS...
build_library() {
  local name=$1 src=$2 extra=$3
  shift 3
  local stamp flags="$extra $cflags" recipe word after_include=false
  # The stamp covers the flags, the configure arguments, every header read first and the
  # source tree's contents, so a changed library is built again.
  recipe="$flags|$cppflags|$*|$(cd "$src" && find . -type f -print0 | LC_ALL=C sort -z |
    xargs -0 sha1sum | sha1sum)"
  for word in $extra; do
    if $after_include; then recipe+="|$(cat "$word")"; fi
    if [ "$word" = -include ]; then after_include=true; else after_include=false; fi
  done
  stamp=$prefix/built/${src##*/}-$(printf '%s' "$recipe" | sha1sum | cut -c1-12)
  if [ -f "$stamp" ]; then
    log "$name: already built (${src##*/})"
    return
  fi
  log "$name: building ${src##*/} with CFLAGS=$flags"
  local dir=$work/lib-build/$name
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$dir" &&
    "$src/configure" --host=$host --prefix="$prefix" --enable-static --disable-shared \
      CC="$CC" CFLAGS="$flags" CPPFLAGS="$cppflags" LDFLAGS="" "$@" >configure.log 2>&1 &&
    make -j"$jobs" >make.log 2>&1 && make install >install.log 2>&1) || {
    echo "$name failed to build; see $dir/*.log" >&2
    exit 1
  }
  mkdir -p "$prefix/built"
  rm -f "$prefix/built/${src##*/}"-*
  touch "$stamp"
}

# configure.ac of libogg and libvorbis picks its optimisation flags by the host triplet, and
# a mingw triplet gets neither -ffast-math nor the other flags of the Linux branch that
# Debian's build takes; they are given here so the encoder computes as Debian's does.
build_library libogg "$ogg_src" "-Wall -ffast-math"
# libvorbis's lib/os.h, on _WIN32, also turns rint() into floor(x + 0.5f), which rounds
# halves up where the Linux build rounds them to even, and so changes the encoded bytes. The
# header below, read first, stands for that block as it reads on Linux.
unix_jail=$work/vorbis-os-unix.h
cat >"$unix_jail" <<'HEADER'
/* lib/os.h's platform block as it is on Linux: the C library's rint(), hypot(). */
#define _V_IFDEFJAIL_H_
#define STIN static __inline__
#define FAST_HYPOT hypot
HEADER
build_library libvorbis "$vorbis_src" "-ffast-math -D_REENTRANT -include $unix_jail" \
  --with-ogg="$prefix" --disable-docs --disable-examples --disable-oggtest
# lame adds no optimisation flag of its own once CFLAGS is set, as in Debian's build. Its
# util.c takes _M_X64, which mingw-w64's headers define, to mean "use the SSE routines", whose
# sums round differently from the C routines that the Linux build (without NASM) runs; the
# header below, read first, takes that macro away again.
no_m_x64=$work/lame-no-m-x64.h
cat >"$no_m_x64" <<'HEADER'
/* The C routines, as on Linux: no _M_X64 (mingw-w64 defines it in this header). */
#include <_mingw_mac.h>
#undef _M_X64
HEADER
build_library lame "$lame_src" "-include $no_m_x64" --disable-frontend --disable-rpath

# ---- GR_MUSIC.exe ---------------------------------------------------------------------------

log "GR_MUSIC.exe"
exe_build=$work/gr_music
digest_arg=(-UGR_MUSIC_SHA1)  # back to the CMakeLists default
if [ -n "$digest" ]; then digest_arg=(-DGR_MUSIC_SHA1="$digest"); fi
cmake -S "$root" -B "$exe_build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DGR_MUSIC_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DGR_MUSIC_WERROR=ON \
  -DGR_MUSIC_TESTS=OFF "${digest_arg[@]}" >/dev/null
cmake --build "$exe_build" -j"$jobs" --target GR_MUSIC
exe=$exe_build/GR_MUSIC.exe

# Only Windows' own DLLs may be imported.
imports=$($host-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
for dll in $imports; do
  case ${dll,,} in
    kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | ucrtbase.dll | api-ms-win-*) ;;
    *)
      echo "GR_MUSIC.exe imports $dll, which Windows does not ship" >&2
      exit 1
      ;;
  esac
done
printf '   imports: %s\n' "$(echo $imports)"

# ---- The zip --------------------------------------------------------------------------------

log "zip"
name=GR_MUSIC-1.1-win64
stage=$work/stage/$name
rm -rf "$work/stage" && mkdir -p "$stage/licenses" "$root/dist"
cp "$exe" "$stage/GR_MUSIC.exe"
# Text files as Windows editors expect them: CRLF, and a UTF-8 signature when not plain ASCII.
to_crlf() {
  if LC_ALL=C grep -q '[^[:print:][:space:]]' "$1"; then printf '\xef\xbb\xbf' >"$2"; else : >"$2"; fi
  sed 's/\r$//; s/$/\r/' "$1" >>"$2"
}
to_crlf "$exe_build/Usage.txt" "$stage/Usage.txt"
for src in "$ogg_src" "$vorbis_src" "$lame_src"; do
  base=${src##*/}
  to_crlf "$src/COPYING" "$stage/licenses/$base-COPYING.txt"
  to_crlf "$src/debian/copyright" "$stage/licenses/$base-copyright.txt"
done
rm -f "$root/dist/$name.zip"
# No top folder: the files land in whichever folder the player unpacks to.
(cd "$stage" && zip -q -X -r "$root/dist/$name.zip" .)
log "dist/$name.zip"
unzip -l "$root/dist/$name.zip"
