#!/usr/bin/env bash
# Builds the web page, dist/GR_MUSIC-<version>-web.html, on a Debian machine.
#   bash tools/build-web.sh [SHA1]      (or GR_MUSIC_SHA1=... in the environment)
# Without a digest the page accepts the reference music file, as a plain CMake build does.
#
# libogg, libvorbis and lame are built for WebAssembly with Debian's emscripten from Debian's
# own source packages, the versions the Linux build links, with the flags Debian builds them
# with; libvorbis alone with strict floating-point rules (see below). They go into
# build-web/prefix once; later runs reuse them. The same sources, with the same strict flags,
# are also built natively into build-web/native: the GR_MUSIC the web tests compare the
# page's Ogg files with.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$root/build-web
prefix=$work/prefix
native_prefix=$work/native-prefix
digest=${1:-${GR_MUSIC_SHA1:-}}
jobs=$(nproc)
if [ "$jobs" -gt 6 ]; then jobs=6; fi

log() { printf '== %s\n' "$*"; }

log "packages"
# autotools-dev: a config.sub that knows the wasm32 triplet (lame's own predates it).
bash tools/install-packages.sh emscripten autotools-dev dpkg-dev xz-utils nodejs
# A node from elsewhere (NodeSource's) brings its own npm, which Debian's npm package conflicts with.
if ! command -v npm >/dev/null; then bash tools/install-packages.sh npm; fi
# emcc's optimiser runs under the machine's node and finds Debian's acorn there.
export NODE_PATH=/usr/share/nodejs
# Where emscripten keeps its cache of system libraries: Debian's copy comes prebuilt.
export EM_CACHE=${EM_CACHE:-/usr/share/emscripten/cache}

# shellcheck source=tools/debian-sources.sh
source tools/debian-sources.sh

log "sources"
fetch_library_sources

# ---- Flags ----------------------------------------------------------------------------------

# Debian's flags for these packages (each debian/rules asks for hardening=+all), less those
# that have no meaning for WebAssembly (the stack protector, stack clash and control-flow
# protection, _FORTIFY_SOURCE) and -ffile-prefix-map, which only renames paths in debug
# information. None of them changes what the code computes.
debian_flags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS)
debian_cppflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)
drop_for_wasm() {
  local flag kept=()
  for flag in $1; do
    case $flag in
      -fstack-protector* | -fstack-clash-protection | -fcf-protection* | -D_FORTIFY_SOURCE=* | \
        -ffile-prefix-map=*) ;;
      *) kept+=("$flag") ;;
    esac
  done
  printf '%s' "${kept[*]}"
}
cflags=$(drop_for_wasm "$debian_flags")
cppflags=$(drop_for_wasm "$debian_cppflags")

# The wasm32 triplet falls into the default branch of each configure script, so the flags that
# Debian's x86-64 build gets from the Linux branches are given by hand: -ffast-math for libogg
# (it computes no floats either way), and lame's two x86-64 defines. lame's MP3 bytes then
# match Debian's; -ffast-math or -msimd128 on lame would change them.
ogg_flags="-Wall -ffast-math"
lame_flags="-DTAKEHIRO_IEEE754_HACK -DUSE_FAST_LOG"
# Debian builds libvorbis with -ffast-math, under which clang and gcc make different choices
# and so different bytes. Here it is built with strict floating-point rules instead: its Ogg
# files are then those of a native build of the same source with the same flags, which the
# web tests build below and compare with. -fno-fast-math also undoes the -ffast-math that
# configure adds by itself on x86-64 Linux.
vorbis_flags="-D_REENTRANT -fno-fast-math -ffp-contract=off"

# ---- The libraries --------------------------------------------------------------------------

# Builds one library into a prefix unless it already holds this version built with these
# flags. The source is copied, so the shared tree under build-sources/ stays as fetched.
#   build_library KIND NAME SOURCE_DIR EXTRA_CFLAGS CONFIGURE_ARGS...
# KIND is wasm (emconfigure, --host=wasm32-unknown-emscripten) or native (the machine's gcc).
build_library() {
  local kind=$1 name=$2 src=$3 extra=$4
  shift 4
  local into=$prefix configure_cmd=(emconfigure) host=(--host=wasm32-unknown-emscripten)
  if [ "$kind" = native ]; then into=$native_prefix configure_cmd=() host=(); fi
  local flags="$extra $cflags" stamp
  stamp=$into/built/${src##*/}-$(printf '%s' "$flags|$cppflags|$*" | sha1sum | cut -c1-12)
  if [ -f "$stamp" ]; then
    log "$kind $name: already built (${src##*/})"
    return
  fi
  log "$kind $name: building ${src##*/} with CFLAGS=$flags"
  local dir=$work/lib-build/$kind-$name
  rm -rf "$dir" && mkdir -p "$dir" && cp -a "$src" "$dir/src"
  cp /usr/share/misc/config.sub /usr/share/misc/config.guess "$dir/src/"
  (cd "$dir/src" &&
    "${configure_cmd[@]}" ./configure "${host[@]}" --prefix="$into" --enable-static \
      --disable-shared CFLAGS="$flags" CPPFLAGS="$cppflags" LDFLAGS="" "$@" \
      >../configure.log 2>&1 &&
    make -j"$jobs" >../make.log 2>&1 && make install >../install.log 2>&1) || {
    echo "$kind $name failed to build; see $dir/*.log" >&2
    exit 1
  }
  mkdir -p "$into/built"
  rm -f "$into/built/${src##*/}"-*
  touch "$stamp"
}

vorbis_args=(--disable-docs --disable-examples --disable-oggtest)
build_library wasm libogg "$ogg_src" "$ogg_flags"
build_library wasm libvorbis "$vorbis_src" "$vorbis_flags" --with-ogg="$prefix" "${vorbis_args[@]}"
build_library wasm lame "$lame_src" "$lame_flags" --disable-frontend --disable-rpath
build_library native libogg "$ogg_src" "$ogg_flags"
build_library native libvorbis "$vorbis_src" "$vorbis_flags" --with-ogg="$native_prefix" \
  "${vorbis_args[@]}"

# ---- The module and the page ----------------------------------------------------------------

log "module"
module_build=$work/module
digest_arg=(-UGR_MUSIC_SHA1)  # back to the CMakeLists default
if [ -n "$digest" ]; then digest_arg=(-DGR_MUSIC_SHA1="$digest"); fi
# pkg-config and CMake see only the prefix's libraries, never the machine's own.
PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH= \
  emcmake cmake -S "$root" -B "$module_build" -DCMAKE_BUILD_TYPE=Release -DGR_MUSIC_WERROR=ON \
  -DGR_MUSIC_TESTS=OFF -DCMAKE_FIND_ROOT_PATH="$prefix" "${digest_arg[@]}" >/dev/null
cmake --build "$module_build" -j"$jobs" --target gr_music_web

log "page"
version=$(dpkg-parsechangelog -l packaging/deb/changelog -S Version)
version=${version%-*}
page=dist/GR_MUSIC-$version-web.html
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
