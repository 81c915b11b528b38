#!/usr/bin/env bash
# Builds the Linux release on a Debian 12 amd64 machine: GR_MUSIC statically linked for x86-64
# and for aarch64, in dist/GR_MUSIC-<version>-linux-x86_64.tar.gz and -linux-aarch64.tar.gz,
# their complete source dist/GR_MUSIC-<version>-source.tar.xz, and dist/SHA256SUMS.
#   bash tools/build-linux.sh [SHA1 BYTES]  (or GR_MUSIC_SHA1=... GR_MUSIC_BYTES=... in the environment)
# Without a digest the build accepts the reference music file, as a plain CMake build does.
# It runs from a git checkout or from the unpacked source archive. The same sources give the
# same bytes.
#
# Both programs are built as the Debian package builds GR_MUSIC (packaging/deb/debian/rules:
# CMake, Release, dpkg-buildflags with hardening=+all), linked against Debian's static archives
# and glibc's: they ask the system for nothing, and run on any Linux of their architecture.
# They are linked -static-pie, not -static: a position-independent program keeps what the
# package's hardening gives the .deb (PIE, so ASLR, and a read-only relocation table after
# start-up), where -static would drop it. `file` calls such a program "static-pie linked".
#
# x86-64 links Debian's own libmp3lame.a, libvorbis.a, libvorbisenc.a and libogg.a, which encode
# byte for byte as the .deb's shared libraries do. aarch64 links Debian's arm64 libvorbis.a,
# libvorbisenc.a and libogg.a, and a libmp3lame.a cross-built here from Debian's source package
# of lame, the version the x86-64 build links, with Debian's flags and three more that make it
# encode the very bytes of x86-64 (below); Debian's arm64 libmp3lame.a does not. It goes into
# build-linux/aarch64-prefix once and is built again only when its source (under
# build-sources/src/) or flags change.
#
# The Ogg files of aarch64 are not those of x86-64: with Debian's arm64 libvorbis, 7741 of the
# reference music's 59782 Vorbis packets differ (16,730,019 bytes against 16,729,962); built
# from source with -ffp-contract=off and lib/os.h's x86-64 rounding, 8 of its 10 files still
# differ, so Debian's archives stay. They encode as Debian's arm64 libvorbis.so, packet for
# packet: the aarch64 build's Ogg reference is GR_MUSIC linked against Debian's arm64 shared
# libraries (build-linux/aarch64-shared), as a Debian arm64 package would be.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=tools/release-lib.sh
source tools/release-lib.sh
release_digest "$@"
work=$root/build-linux

log "packages"
# The arm64 libraries come through multiarch: glibc's (libc6-dev:arm64), the same version as
# the machine's own, rather than the cross compiler's older copy.
as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${as_root[@]}" dpkg --add-architecture arm64
  "${as_root[@]}" apt-get update -qq
fi
bash tools/install-packages.sh g++-aarch64-linux-gnu libc6-dev:arm64 libstdc++6:arm64 \
  libmp3lame-dev:arm64 libvorbis-dev:arm64 libogg-dev:arm64 dpkg-dev file xz-utils

# One source date for every file time in the tarballs and the source archive, and in the
# programs nothing but their code: -ffile-prefix-map (in Debian's flags) keeps this checkout's
# path out, -s the symbols, and the linker writes no time.
release_source_date

log "sources"
fetch_library_sources
glibc_files=$(fetch_source_files libc6-dev)
printf '   %s\n' "${glibc_files##*/}"

# ---- aarch64: lame, static, into the prefix ------------------------------------------------

aarch64_host=aarch64-linux-gnu
aarch64_prefix=$work/aarch64-prefix
# Debian's C flags (arm64 has those of amd64), with arm64's glibc headers first, as the
# toolchain file has them for GR_MUSIC.
aarch64_includes=(-nostdinc -isystem "/usr/lib/gcc-cross/$aarch64_host/12/include"
  -isystem "/usr/include/$aarch64_host" -isystem /usr/include)
aarch64_cflags="$(debian_flags CFLAGS) ${aarch64_includes[*]}"
aarch64_cppflags=$(debian_flags CPPFLAGS)
aarch64_configure() {
  local src=$1
  shift
  "$src/configure" --host=$aarch64_host CC=$aarch64_host-gcc "$@"
}
# What makes lame encode as on x86-64, each needed (measured against the x86-64 files):
# -ffp-contract=off, since GCC fuses a multiply and an add into one instruction on aarch64
# (rounded once), never on x86-64, whose baseline has no FMA; and TAKEHIRO_IEEE754_HACK and
# USE_FAST_LOG, its quantizer's rounding and its fast logarithm, which lame's configure
# defines for x86 only, though aarch64's floats are IEEE 754 just the same.
build_library aarch64 lame "$lame_src" "-ffp-contract=off -DTAKEHIRO_IEEE754_HACK=1 -DUSE_FAST_LOG=1" \
  --disable-frontend --disable-rpath

# ---- GR_MUSIC, for each architecture ---------------------------------------------------------

# cmake_gr_music BUILD_DIR DEB_ARCH MORE_LDFLAGS CMAKE_ARGS...: GR_MUSIC built in BUILD_DIR
# with Debian's flags as debhelper passes them to CMake: in the environment, CPPFLAGS added to
# CXXFLAGS (CMake reads no CPPFLAGS).
cmake_gr_music() {
  local build=$1 deb_arch=$2 more_ldflags=$3 flags
  shift 3
  flags=$(DEB_HOST_ARCH=$deb_arch DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)
  rm -rf "$build"
  (
    eval "$flags"
    export CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS="$LDFLAGS$more_ldflags"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGR_MUSIC_TESTS=OFF \
      -DGR_MUSIC_WERROR=ON "${digest_arg[@]}" "$@" >/dev/null
    cmake --build "$build" -j"$jobs" --target GR_MUSIC
  )
}

# build_program ARCH DEB_ARCH CMAKE_ARGS...: the static GR_MUSIC in $work/ARCH/GR_MUSIC, with
# the link map beside it.
build_program() {
  local arch=$1 deb_arch=$2 build=$work/$1
  shift 2
  log "GR_MUSIC for $arch"
  cmake_gr_music "$build" "$deb_arch" " -static-pie -s -Wl,-Map=$build/GR_MUSIC.map" \
    -DCMAKE_PROJECT_INCLUDE="$root/cmake/linux-static.cmake" -DGR_MUSIC_TEXT_EXTRA_TAGS=tarball "$@"
  local program=$build/GR_MUSIC headers
  # What `file` says, and what it rests on: no program interpreter, no shared library.
  headers=$(readelf -lW -d "$program")
  if grep -q 'INTERP' <<<"$headers" || grep -q '(NEEDED)' <<<"$headers"; then
    echo "$program asks for a program interpreter or shared libraries:" >&2
    grep 'INTERP\|NEEDED' <<<"$headers" >&2
    exit 1
  fi
  if ! file -b "$program" | grep -q 'static-pie linked'; then
    echo "$program is not static-pie linked: $(file -b "$program")" >&2
    exit 1
  fi
  printf '   %s\n' "$(file -b "$program")"
}
build_program x86_64 amd64
build_program aarch64 arm64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DGR_MUSIC_LINUX_PREFIX="$aarch64_prefix"

# The aarch64 build's Ogg reference, linked as a Debian arm64 package is: against Debian's arm64
# shared libraries, with the same flags. Not shipped.
log "GR_MUSIC for aarch64, shared libraries"
cmake_gr_music "$work/aarch64-shared" arm64 "" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" >/dev/null

# ---- The tarballs ----------------------------------------------------------------------------

# stage_tarball ARCH TARBALL: the folder GR_MUSIC-<version>-linux-ARCH/ and its tarball.
# lame cross-built here for aarch64 brings its own notice, from its source; nothing else of the
# prefix may go into the program.
lame_built_here() {
  [[ $1 == "$aarch64_prefix"/* ]] || return 1
  if [ "${1##*/}" != libmp3lame.a ]; then
    echo "GR_MUSIC for aarch64 takes code from $1, and no notice of it is known" >&2
    exit 1
  fi
  cp "$lame_src/debian/copyright" "$stage/licenses/${lame_src##*/}-copyright.txt"
  cp "$lame_src/COPYING" "$stage/licenses/${lame_src##*/}-COPYING.txt"
}

stage_tarball() {
  local arch=$1 tarball=$2 build=$work/$1 name
  name=$(basename "$tarball" .tar.gz)
  log "$tarball (file times from SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
  local stage=$work/stage/$name
  rm -rf "$work/stage" && mkdir -p "$stage/licenses" "$root/dist"
  install -m 0755 "$build/GR_MUSIC" "$stage/GR_MUSIC"
  cp "$build/GR_MUSIC.1" "$build/Usage.txt" README.md LICENSE "$stage/"
  sed "s/@OGG@/${ogg_src##*/}/g; s/@VORBIS@/${vorbis_src##*/}/g; s/@LAME@/${lame_src##*/}/g;
    s/@GLIBC@/${glibc_files##*/}/g; s/@VERSION@/$version/g; s/@ARCH@/$arch/g" \
    packaging/linux/SOURCE.txt.in >"$stage/SOURCE.txt"
  # Everything the link took code from, by the link map: each archive a member came from and
  # each object loaded. lame built here from source brings its own notice; every other file is
  # a Debian package's, whose copyright file is its notice.
  link_notices "$build/GR_MUSIC.map" "$stage/licenses" cp lame_built_here "GR_MUSIC for $arch"
  find "$stage" -type d -exec chmod 0755 {} + -o -type f ! -name GR_MUSIC -exec chmod 0644 {} +
  tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --format=gnu -C "$work/stage" -cf - "$name" | gzip -n -9 >"$root/$tarball"
  tar -tvzf "$root/$tarball"
  rm -rf "$work/stage"
}
stage_tarball x86_64 "$release_linux_x86_64"
stage_tarball aarch64 "$release_linux_aarch64"

# ---- The source archive ----------------------------------------------------------------------

release_source_archive

bash tools/write-checksums.sh
log "dist/SHA256SUMS"
