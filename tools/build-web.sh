#!/usr/bin/env bash
# Builds the web page, dist/GR_MUSIC-<version>-web.html, on a Debian machine.
#   bash tools/build-web.sh [SHA1 BYTES]      (or GR_MUSIC_SHA1=... GR_MUSIC_BYTES=... in the environment)
# Without a digest the page accepts the reference music file, as a plain CMake build does.
#
# libogg, libvorbis and lame are built for WebAssembly with Debian's emscripten from Debian's
# own source packages, the versions the Linux build links, with the flags Debian builds them
# with; libvorbis alone with strict floating-point rules (see below). They go into
# build-web/prefix once; later runs reuse them until their source, under build-sources/src/,
# or their flags change. The same sources, with the same strict flags, are also built natively
# into build-web/native: the GR_MUSIC the web tests compare the page's Ogg files with.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=tools/release-lib.sh
source tools/release-lib.sh
release_digest "$@"
work=$root/build-web
prefix=$work/prefix
native_prefix=$work/native-prefix

log "packages"
# autotools-dev: a config.sub that knows the wasm32 triplet (lame's own predates it).
bash tools/install-packages.sh emscripten autotools-dev dpkg-dev xz-utils nodejs
# A node from elsewhere (NodeSource's) brings its own npm, which Debian's npm package conflicts with.
if ! command -v npm >/dev/null; then bash tools/install-packages.sh npm; fi
# emcc's optimiser runs under the machine's node and finds Debian's acorn there.
export NODE_PATH=/usr/share/nodejs
# Where emscripten keeps its cache of system libraries: Debian's copy comes prebuilt.
export EM_CACHE=${EM_CACHE:-/usr/share/emscripten/cache}

# The compilers' __DATE__ and __TIME__, should a library use them, are the source date's.
release_source_date

log "sources"
fetch_library_sources

# ---- Flags ----------------------------------------------------------------------------------

# Debian's flags for these packages, less those that have no meaning for WebAssembly (the stack
# protector, stack clash and control-flow protection, _FORTIFY_SOURCE) and -ffile-prefix-map,
# which only renames paths in debug information. None of them changes what the code computes.
# The native build for the tests takes the same flags; the wasm build adds its own below.
wasm_drop=('-fstack-protector*' -fstack-clash-protection '-fcf-protection*' '-D_FORTIFY_SOURCE=*'
           '-ffile-prefix-map=*')
wasm_prefix=$prefix
native_cflags=$(debian_flags CFLAGS "${wasm_drop[@]}")
native_cppflags=$(debian_flags CPPFLAGS "${wasm_drop[@]}")
# For wasm also less -O2: each library names its own level below.
wasm_cflags=$(debian_flags CFLAGS "${wasm_drop[@]}" -O2)
wasm_cppflags=$native_cppflags

# The wasm32 triplet falls into the default branch of each configure script, so the flags that
# Debian's x86-64 build gets from the Linux branches are given by hand: -ffast-math for libogg
# (it computes no floats either way), and lame's two x86-64 defines. lame's MP3 bytes then
# match Debian's; -ffast-math would change them.
ogg_flags="-Wall -ffast-math"
lame_flags="-DTAKEHIRO_IEEE754_HACK -DUSE_FAST_LOG"
# Debian builds libvorbis with -ffast-math, under which clang and gcc make different choices
# and so different bytes. Here it is built with strict floating-point rules instead: its Ogg
# files are then those of a native build of the same source with the same rules, which the
# web tests build below and compare with. -fno-fast-math also undoes the -ffast-math that
# configure adds by itself on x86-64 Linux.
vorbis_flags="-D_REENTRANT -fno-fast-math -ffp-contract=off"

# What the wasm build adds, each kept for being faster with every output byte the same in
# Chromium and Firefox (bench/results/2026-12-25-epyc-wasm-builds.md has what was tried and
# measured). -msimd128 lets clang
# vectorise: the MP3 encode takes 0.86 (Chromium) and 0.90 (Firefox) of its time without it,
# and the OGG encode, libvorbis at -O3 with it, 0.92 of its time at -O2 without. Only
# lib/mdct.c is built without SIMD (vorbis_wasm_object_flags): vectorised, it gives other Ogg
# pages, more slowly.
# The native build keeps Debian's flags.
ogg_wasm="$ogg_flags -O2"
lame_wasm="$lame_flags -O2 -msimd128"
vorbis_wasm="$vorbis_flags -O3 -msimd128"
vorbis_wasm_object_flags="GR_OBJECT_CFLAGS=lib/mdct.lo -mno-simd128"

# ---- The libraries --------------------------------------------------------------------------

# Each library is built in a copy of its source, so the shared tree under build-sources/ stays
# as fetched, with a config.sub that knows the wasm32 triplet: emconfigure for the page, the
# machine's gcc for the tests' native build.
# An argument GR_OBJECT_CFLAGS="DIR/OBJECT.lo FLAGS" adds FLAGS to that one object's CFLAGS in
# DIR's Makefile. configure takes such NAME=VALUE arguments and ignores them, and
# build_library's stamp covers them, so the library is built again when they change.
wasm_configure() {
  local src=$1 arg object
  shift
  copy_source "$src" && cd src && emconfigure ./configure --host=wasm32-unknown-emscripten "$@" ||
    return
  for arg in "$@"; do
    if [[ $arg == GR_OBJECT_CFLAGS=* ]]; then
      object=${arg#*=}
      object=${object%% *}
      printf '%s: CFLAGS += %s\n' "${object##*/}" "${arg#* }" >>"${object%/*}/Makefile"
    fi
  done
}
native_configure() {
  local src=$1
  shift
  copy_source "$src" && cd src && ./configure "$@"
}
copy_source() {
  cp -a "$1" src && cp /usr/share/misc/config.sub /usr/share/misc/config.guess src/
}

vorbis_args=(--disable-docs --disable-examples --disable-oggtest)
build_library wasm libogg "$ogg_src" "$ogg_wasm"
build_library wasm libvorbis "$vorbis_src" "$vorbis_wasm" --with-ogg="$prefix" "${vorbis_args[@]}" \
  "$vorbis_wasm_object_flags"
build_library wasm lame "$lame_src" "$lame_wasm" --disable-frontend --disable-rpath
build_library native libogg "$ogg_src" "$ogg_flags"
build_library native libvorbis "$vorbis_src" "$vorbis_flags" --with-ogg="$native_prefix" \
  "${vorbis_args[@]}"

# ---- The module and the page ----------------------------------------------------------------

log "module"
module_build=$work/module
# pkg-config and CMake see only the prefix's libraries, never the machine's own.
PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH= \
  emcmake cmake -S "$root" -B "$module_build" -DCMAKE_BUILD_TYPE=Release -DGR_MUSIC_WERROR=ON \
  -DGR_MUSIC_TESTS=OFF -DCMAKE_FIND_ROOT_PATH="$prefix" "${digest_arg[@]}" >/dev/null
cmake --build "$module_build" -j"$jobs" --target gr_music_web
# The files the module's link took code from, for the test that the page shows a notice of each
# (the emscripten of Debian 12 takes no link map): the same link again, into a scratch folder,
# with wasm-ld naming its inputs.
link_scratch=$(mktemp -d)
(cd "$module_build/web" &&
  eval "$(sed "s| -o gr_music_web.js | -o $link_scratch/gr_music_web.js -Wl,--trace |" \
    CMakeFiles/gr_music_web.dir/link.txt)") >"$link_scratch/trace"
# Archive members by their archive, every path absolute.
(cd "$module_build/web" && sed -n 's/(.*//; /\//p' "$link_scratch/trace" | xargs -r realpath -s) |
  LC_ALL=C sort -u >"$module_build/link-inputs.txt"
rm -rf "$link_scratch"
if ! grep -q '/libc\.a$' "$module_build/link-inputs.txt"; then
  echo "The module's link named no C library among its inputs; see $module_build/link-inputs.txt" >&2
  exit 1
fi

log "page"
page=$release_page
mkdir -p dist
# The licenses of everything built into the module, shown on the page.
licenses=("GR_MUSIC (MIT License), LICENSE=$root/LICENSE")
for src in "$ogg_src" "$vorbis_src" "$lame_src"; do
  base=${src##*/}
  licenses+=("$base (Debian source package), COPYING=$src/COPYING"
             "$base (Debian source package), debian/copyright=$src/debian/copyright")
done
licenses+=("emscripten's C library (musl), COPYRIGHT=$(em-config EMSCRIPTEN_ROOT)/system/lib/libc/musl/COPYRIGHT"
           "emscripten (Debian package $(dpkg-query -W -f='${Version}' emscripten)), copyright=/usr/share/doc/emscripten/copyright")
# esbuild bundles the page's scripts from their modules.
bash tools/install-node-modules.sh
node web/assemble.mjs "$module_build/web/gr_music_web.js" "$module_build/web/gr_music_web.wasm" \
  "$version" "$page" "${licenses[@]}"
log "$page ($(stat -c %s "$page") bytes)"

# ---- The native build with the page's floating-point rules, for the tests ------------------

log "native GR_MUSIC with strict libvorbis"
PKG_CONFIG_LIBDIR=$native_prefix/lib/pkgconfig:$(pkg-config --variable pc_path pkg-config) \
  cmake -S "$root" -B "$work/native" -DCMAKE_BUILD_TYPE=Release -DGR_MUSIC_WERROR=ON \
  -DGR_MUSIC_TESTS=OFF "${digest_arg[@]}" >/dev/null
cmake --build "$work/native" -j"$jobs" --target GR_MUSIC

bash tools/write-checksums.sh
