#!/usr/bin/env bash
# Builds the Windows release on a Debian machine: dist/GR_MUSIC-<version>-win64.zip, its
# complete source dist/GR_MUSIC-<version>-source.tar.xz (the Linux tarballs' too), and
# dist/SHA256SUMS.
#   bash tools/build-windows.sh [SHA1 BYTES]      (or GR_MUSIC_SHA1=... GR_MUSIC_BYTES=... in the environment)
# Without a digest the build accepts the reference music file, as a plain CMake build does.
# It runs from a git checkout or from the unpacked source archive, which brings the
# libraries' source packages along. The same sources give the same bytes.
#
# libogg, libvorbis and lame are cross-built from Debian's own source packages, the
# versions the Linux build links, with the compiler flags Debian builds them with, so
# the .exe encodes the same bytes. They go into build-windows/prefix once; later runs
# reuse them and rebuild only GR_MUSIC.exe, until a library's source, under
# build-sources/src/, or its flags change.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=tools/release-lib.sh
source tools/release-lib.sh
release_digest "$@"
work=$root/build-windows
prefix=$work/prefix
host=x86_64-w64-mingw32

log "packages"
# The Linux -dev packages fix the library versions; wine runs the tests.
bash tools/install-packages.sh g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 \
  zip unzip dpkg-dev xz-utils

# One source date for every file time in the zip and the source archive.
release_source_date

# ---- Sources: Debian's source packages, through a private apt configuration ---------------

log "sources"
fetch_library_sources

# ---- The three libraries, static, into the prefix --------------------------------------------

# Debian's flags for these packages, less, for Windows, the stack protector and _FORTIFY_SOURCE,
# which need a libssp that Windows lacks. Neither changes what the code computes. (Debian's
# LDFLAGS, ELF-only, are not used.) -ffile-prefix-map stays: lame's assert messages name their
# source files, and it keeps this checkout's path out of the .exe.
windows_drop=('-fstack-protector*' -fstack-clash-protection '-D_FORTIFY_SOURCE=*')
windows_prefix=$prefix
windows_cflags=$(debian_flags CFLAGS "${windows_drop[@]}")
windows_cppflags=$(debian_flags CPPFLAGS "${windows_drop[@]}")
export CC=$host-gcc-posix CXX=$host-g++-posix
# pkg-config sees only the prefix, never the machine's own Linux libraries.
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
# Out of the source tree, which stays as fetched: the paths in lame's assert messages then read
# ./build-sources/src/..., whoever builds.
windows_configure() {
  local src=$1
  shift
  "$src/configure" --host=$host CC="$CC" "$@"
}

# configure.ac of libogg and libvorbis picks its optimisation flags by the host triplet, and
# a mingw triplet gets neither -ffast-math nor the other flags of the Linux branch that
# Debian's build takes; they are given here so the encoder computes as Debian's does.
ogg_flags="-Wall -ffast-math"
build_library windows libogg "$ogg_src" "$ogg_flags"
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
vorbis_flags="-ffast-math -D_REENTRANT -include $unix_jail"
build_library windows libvorbis "$vorbis_src" "$vorbis_flags" \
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
lame_flags="-include $no_m_x64"
build_library windows lame "$lame_src" "$lame_flags" --disable-frontend --disable-rpath

# ---- GR_MUSIC.exe ---------------------------------------------------------------------------

log "GR_MUSIC.exe"
exe_build=$work/gr_music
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

name=$(basename "$release_zip" .zip)
log "zip (file times from SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
stage=$work/stage/$name
rm -rf "$work/stage" && mkdir -p "$stage/licenses" "$root/dist"
cp "$exe" "$stage/GR_MUSIC.exe"
# Text files as Windows editors expect them: CRLF, and a UTF-8 signature when not plain ASCII.
to_crlf() {
  if LC_ALL=C grep -q '[^[:print:][:space:]]' "$1"; then printf '\xef\xbb\xbf' >"$2"; else : >"$2"; fi
  sed 's/\r$//; s/$/\r/' "$1" >>"$2"
}
to_crlf "$exe_build/Usage.txt" "$stage/Usage.txt"
# The launchers pass the format word as the console tool spells it.
for format in WAV OGG MP3; do
  sed "s/@FORMAT@/$format/g; s/@WORD@/${format,,}/g" packaging/windows/launcher.bat.in \
    >"$work/launcher.bat"
  to_crlf "$work/launcher.bat" "$stage/Extract $format.bat"
done
to_crlf LICENSE "$stage/licenses/GR_MUSIC-LICENSE.txt"
sed "s/@OGG@/${ogg_src##*/}/g; s/@VORBIS@/${vorbis_src##*/}/g; s/@LAME@/${lame_src##*/}/g;
  s/@VERSION@/$version/g" packaging/windows/SOURCE.txt.in >"$work/SOURCE.txt"
to_crlf "$work/SOURCE.txt" "$stage/licenses/SOURCE.txt"
for src in "$ogg_src" "$vorbis_src" "$lame_src"; do
  base=${src##*/}
  to_crlf "$src/COPYING" "$stage/licenses/$base-COPYING.txt"
  to_crlf "$src/debian/copyright" "$stage/licenses/$base-copyright.txt"
done
# Whatever else the link took code from: libstdc++, libgcc, winpthreads and mingw-w64's C
# runtime, each a file of a Debian package, whose copyright file is its notice. The link map
# names every archive a member came from and every object loaded; this build's own are
# relative, the three libraries above are in the prefix, their notices given already.
built_here() {
  [[ $1 == "$prefix"/* ]] || return 1
  case ${1##*/} in
    libogg.a | libvorbis.a | libvorbisenc.a | libmp3lame.a) return 0 ;;
  esac
  return 1
}
link_notices "$exe.map" "$stage/licenses" to_crlf built_here GR_MUSIC.exe
# The same bytes from the same sources: one file time, fixed modes, sorted names, no extra
# fields (zip -X), DOS times in UTC.
find "$stage" -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
rm -f "$root/dist/$name.zip"
# No top folder: the files land in whichever folder the player unpacks to.
(cd "$stage" && find . -type f -printf '%P\n' | LC_ALL=C sort |
  TZ=UTC zip -q -X -D "$root/dist/$name.zip" -@)
log "dist/$name.zip"
unzip -l "$root/dist/$name.zip"

# ---- The source archive ---------------------------------------------------------------------

# The project's tree and the libraries' Debian source packages, as the zip was built from them
# (and glibc's, for the Linux tarballs): the same archive tools/build-linux.sh writes.
release_source_archive

bash tools/write-checksums.sh
log "dist/SHA256SUMS"
