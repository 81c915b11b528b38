# shellcheck shell=bash disable=SC2034  # it sets variables for the scripts that source it
# Sourced, from the project's root, by the release scripts (build-deb.sh, build-windows.sh,
# build-linux.sh, build-web.sh) and by .ci/run: what they share, written once.
#   source tools/release-lib.sh
# Sets version, debian_version, debian_changelog and the artefacts' names (release_zip,
# release_linux_x86_64, release_linux_aarch64, release_source, release_page; the Debian ones in
# release_debs, of which the binary package is release_deb); defines log, jobs, release_digest,
# release_source_date, debian_flags, build_library, link_map_inputs, link_notices and
# release_source_archive. It also brings in debian-sources.sh (fetch_library_sources).

# shellcheck source=tools/debian-sources.sh
source tools/debian-sources.sh

log() { printf '== %s\n' "$*"; }

# make's parallel jobs: every CPU, at most 6.
jobs=$(nproc)
if [ "$jobs" -gt 6 ]; then jobs=6; fi

# ---- The version ----------------------------------------------------------------------------

# Written once, in CMakeLists.txt's project(). The Debian changelog keeps its own record with
# the package's revision; its upstream part must be this version.
version=$(sed -n 's/^project(GR_MUSIC VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
  echo "CMakeLists.txt has no project(GR_MUSIC VERSION ...)" >&2
  exit 1
fi
debian_changelog=packaging/deb/debian/changelog
debian_version=$(sed -n '1s/^gr-music (\([^)]*\)).*/\1/p' $debian_changelog)
if [ "${debian_version%-*}" != "$version" ]; then
  echo "$debian_changelog is at ${debian_version:-no version}, CMakeLists.txt at" \
    "$version: add a changelog entry for $version" >&2
  exit 1
fi

release_zip=dist/GR_MUSIC-$version-win64.zip
release_linux_x86_64=dist/GR_MUSIC-$version-linux-x86_64.tar.gz
release_linux_aarch64=dist/GR_MUSIC-$version-linux-aarch64.tar.gz
release_source=dist/GR_MUSIC-$version-source.tar.xz
release_page=dist/GR_MUSIC-$version-web.html
release_deb=dist/gr-music_${debian_version}_$(dpkg --print-architecture).deb
# The source package (its .dsc, the orig tarball, the packaging), the binary package and its
# debug symbols.
release_debs=("dist/gr-music_$debian_version.dsc" "dist/gr-music_$version.orig.tar.xz"
  "dist/gr-music_$debian_version.debian.tar.xz" "$release_deb"
  "dist/gr-music-dbgsym_${debian_version}_$(dpkg --print-architecture).deb")

# ---- The digest the build is for ------------------------------------------------------------

# release_digest "$@": the file the build accepts, by its digest and its size in bytes (which
# the page states): the script's arguments SHA1 BYTES, else $GR_MUSIC_SHA1 and $GR_MUSIC_BYTES,
# else none, which builds for the reference file (CMakeLists.txt's defaults). A digest takes its
# size from where it came from, so that a size left in the environment for another file is
# never paired with it; a digest without its size is refused, as is one's size without it.
# Sets digest, music_bytes, and digest_arg for cmake. What is malformed is refused here, before
# minutes of building, not by cmake afterwards.
release_digest() {
  if [ $# -gt 2 ]; then
    echo "usage: bash $0 [SHA1 BYTES]" >&2
    exit 2
  fi
  local from="the argument after the digest"
  if [ -n "${1:-}${2:-}" ]; then
    digest=${1:-} music_bytes=${2:-}
  else
    digest=${GR_MUSIC_SHA1:-} music_bytes=${GR_MUSIC_BYTES:-}
    from="GR_MUSIC_BYTES beside GR_MUSIC_SHA1"
  fi
  digest_arg=(-UGR_MUSIC_SHA1 -UGR_MUSIC_BYTES)  # what an earlier build cached goes
  if [ -z "$digest" ]; then
    if [ -n "$music_bytes" ]; then
      echo "$0: a size ($music_bytes bytes) without the digest of its music.dat" >&2
      exit 2
    fi
    return
  fi
  if ! [[ $digest =~ ^[0-9a-fA-F]{40}$ ]]; then
    echo "$0: \"$digest\" is not a SHA-1 digest: 40 hex digits, as sha1sum prints it" >&2
    exit 2
  fi
  if [ -z "$music_bytes" ]; then
    echo "$0: the digest $digest comes without its music.dat's size: give the size in bytes" \
      "(stat -c %s music.dat) as $from" >&2
    exit 2
  fi
  local least reference
  least=$(sed -n 's/^set(GR_MUSIC_TRACKS_END \([0-9]*\)).*/\1/p' CMakeLists.txt)
  reference=$(sed -n 's/^set(GR_MUSIC_REFERENCE_SHA1 "\([0-9a-f]*\)")$/\1/p' CMakeLists.txt)
  if ! [[ $music_bytes =~ ^[1-9][0-9]{0,14}$ ]] || [ "$music_bytes" -lt "$least" ]; then
    echo "$0: \"$music_bytes\" is not the size of a music.dat: a whole number of bytes, at least" \
      "$least (where the last track ends)" >&2
    exit 2
  fi
  if [ "${digest,,}" = "$reference" ] && [ "$music_bytes" -ne "$least" ]; then
    echo "$0: $digest is the reference file's digest, which is $least bytes long," \
      "not $music_bytes" >&2
    exit 2
  fi
  digest_arg=(-DGR_MUSIC_SHA1="$digest" -DGR_MUSIC_BYTES="$music_bytes")
}

# ---- The source date ------------------------------------------------------------------------

# Whether this is a git checkout of this very tree (not an unpacked archive inside another).
in_git=false
if command -v git >/dev/null &&
  [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
  in_git=true
fi

# release_source_date: exports SOURCE_DATE_EPOCH, the one time of every file in the artefacts,
# unless it is set already: the commit's time; in an unpacked source archive, the one its
# BUILT-FROM.txt records; else the changelog's.
release_source_date() {
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    if $in_git; then
      SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
    elif [ -f BUILT-FROM.txt ]; then
      SOURCE_DATE_EPOCH=$(sed -n 's/^SOURCE_DATE_EPOCH=//p' BUILT-FROM.txt)
    else
      SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l $debian_changelog -S Timestamp)
    fi
  fi
  if ! [[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]]; then
    echo "No source date (\"$SOURCE_DATE_EPOCH\"); set SOURCE_DATE_EPOCH" >&2
    exit 1
  fi
  export SOURCE_DATE_EPOCH
}

# ---- The libraries --------------------------------------------------------------------------

# debian_flags CFLAGS|CPPFLAGS [PATTERN...]: Debian's flags for the libraries (each debian/rules
# asks for hardening=+all), less those matching a pattern: the ones a target has no use for.
# dpkg-buildflags asks the compiler for its target, so it runs with the native one.
debian_flags() {
  local which=$1 flag pattern all kept=()
  shift
  read -r -a all <<<"$(env -u CC DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$which")"
  for flag in "${all[@]}"; do
    for pattern in "$@"; do
      # shellcheck disable=SC2053  # the pattern is a glob
      if [[ $flag == $pattern ]]; then continue 2; fi
    done
    kept+=("$flag")
  done
  printf '%s' "${kept[*]}"
}

# build_library TARGET NAME SOURCE_DIR CFLAGS [CONFIGURE_ARGS...]
# Builds one library with configure and make, static, into TARGET's prefix, unless its stamp
# there says this very build is done. The stamp is a digest of the flags, the configure
# arguments, the contents of the source tree and of every header forced in with -include: a
# library changed under build-sources/src/ is built again for every target.
# CFLAGS are the library's own, before the target's Debian flags. The script defines, for TARGET:
#   TARGET_prefix, TARGET_cflags, TARGET_cppflags    where it goes, Debian's flags for TARGET
#   TARGET_configure SOURCE_DIR CONFIGURE_ARGS...    runs configure in the (empty) build folder,
#                                                    or in a folder below it that make then uses
# and work, the script's build folder: the library is built in $work/lib-build/TARGET-NAME.
# shellcheck disable=SC2154  # work is the script's
build_library() {
  local target=$1 name=$2 src=$3 extra=$4
  shift 4
  local -n into=${target}_prefix target_cflags=${target}_cflags target_cppflags=${target}_cppflags
  local flags="$extra $target_cflags" recipe word after_include=false stamp
  recipe="$flags|$target_cppflags|$*|$(cd "$src" && find . -type f -print0 | LC_ALL=C sort -z |
    xargs -0 sha1sum | sha1sum)"
  for word in $extra; do
    if $after_include; then recipe+="|$(cat "$word")"; fi
    if [ "$word" = -include ]; then after_include=true; else after_include=false; fi
  done
  stamp=$into/built/${src##*/}-$(printf '%s' "$recipe" | sha1sum | cut -c1-12)
  if [ -f "$stamp" ]; then
    log "$target $name: already built (${src##*/})"
    return
  fi
  log "$target $name: building ${src##*/} with CFLAGS=$flags"
  local dir=$work/lib-build/$target-$name
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$dir" &&
    "${target}_configure" "$src" --prefix="$into" --enable-static --disable-shared \
      CFLAGS="$flags" CPPFLAGS="$target_cppflags" LDFLAGS="" "$@" >"$dir/configure.log" 2>&1 &&
    make -j"$jobs" >"$dir/make.log" 2>&1 && make install >"$dir/install.log" 2>&1) || {
    echo "$target $name failed to build; see $dir/*.log" >&2
    exit 1
  }
  mkdir -p "$into/built"
  rm -f "$into/built/${src##*/}"-*
  touch "$stamp"
}

# ---- What a program was linked from ---------------------------------------------------------

# link_map_inputs MAP: the files outside the build that a GNU ld link map (-Wl,-Map) says went
# into the program: each archive a member was taken from (the map's first section) and each
# object loaded whole.
link_map_inputs() {
  awk 'NR == 1 && /^Archive member included/ { members = 1; next }
       /^Discarded input sections/ { members = 0 }
       members && /^\// { sub(/\(.*/, ""); print }
       /^LOAD \/.*\.o$/ { print substr($0, 6) }' "$1" | LC_ALL=C sort -u
}

# link_notices MAP LICENSES COPY OWN WHAT: into the folder LICENSES, the notice of every file
# outside the build that the link map MAP says went into WHAT, the program. OWN (a function)
# is asked first of each path and succeeds where it has seen to that file's notice (the
# libraries built here); every other file is a Debian package's, whose copyright file is its
# notice. Then the license texts those notices refer to by their place on a Debian system.
# COPY SOURCE TARGET writes each (cp, or the script's own conversion). A file with no known
# notice stops the build.
link_notices() {
  local map=$1 licenses=$2 copy=$3 own=$4 what=$5 linked input package copyright notice
  linked=$(link_map_inputs "$map")
  if [ -z "$linked" ]; then
    echo "$map names no file the link took code from" >&2
    exit 1
  fi
  while IFS= read -r input; do
    input=$(realpath -s "$input")
    if "$own" "$input"; then continue; fi
    # A file of no package fails dpkg-query: said below, not a silent end under pipefail.
    package=$(dpkg-query -S "$input" 2>/dev/null | sed -n '1s/^\([^:, ]*\).*/\1/p' || true)
    copyright=/usr/share/doc/$package/copyright
    if [ -z "$package" ] || [ ! -f "$copyright" ]; then
      echo "$what takes code from $input, and no notice of it is known" >&2
      exit 1
    fi
    # Packages built from one source share one copyright file: gcc-12-base's, say.
    copyright=$(realpath "$copyright")
    notice=${copyright%/copyright}
    "$copy" "$copyright" "$licenses/${notice##*/}-copyright.txt"
  done <<<"$linked"
  for notice in "$licenses"/*-copyright.txt; do
    grep -o '/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+]' "$notice" || true
  done | LC_ALL=C sort -u | while IFS= read -r text; do
    if [ ! -f "$text" ]; then
      echo "A notice of $what refers to $text, which this machine lacks" >&2
      exit 1
    fi
    "$copy" "$text" "$licenses/${text##*/}.txt"
  done
}

# ---- The source archive ---------------------------------------------------------------------

# release_source_archive: writes $release_source, the complete source of every release file
# built here (the Windows zip, the Linux tarballs): the project's tree, the three libraries'
# Debian source packages (as fetched, and unpacked, as the builds use them), and glibc's (as
# fetched), which the Linux programs link. The same, byte for byte, whichever script writes
# it. Needs ogg_src, vorbis_src, lame_src (fetch_library_sources), work and root.
# shellcheck disable=SC2154  # work, root and the sources are the script's
release_source_archive() {
  local glibc_files source_name source_stage changes src base
  glibc_files=$(fetch_source_files libc6-dev)
  source_name=$(basename "$release_source" -source.tar.xz)
  log "$release_source"
  source_stage=$work/source-stage/$source_name
  rm -rf "$work/source-stage" && mkdir -p "$source_stage"
  if $in_git; then
    git -C "$root" archive --format=tar HEAD | tar -x -C "$source_stage"
    {
      printf 'GR_MUSIC %s, the source of its release files.\n' "$version"
      printf 'Commit: %s\n' "$(git -C "$root" rev-parse HEAD)"
      printf 'SOURCE_DATE_EPOCH=%s\n' "$SOURCE_DATE_EPOCH"
      changes=$(git -C "$root" status --porcelain)
      if [ -n "$changes" ]; then
        printf '\nThe release files were built from a tree with uncommitted changes, which this\n'
        printf 'archive does not hold. git status --porcelain showed:\n%s\n' "$changes"
      fi
    } >"$source_stage/BUILT-FROM.txt"
  else
    # An unpacked source archive: the tree as it is, outside the builds' own output.
    find "$root" -mindepth 1 -maxdepth 1 ! -name 'build*' ! -name dist ! -name tracks \
      ! -name out ! -name BUILT-FROM.txt -exec cp -a -t "$source_stage" {} +
    {
      printf 'GR_MUSIC %s, the source of its release files.\n' "$version"
      if [ -f "$root/BUILT-FROM.txt" ]; then
        sed -n 's/^\(Commit\|Unpacked from the source archive of commit\): //p' "$root/BUILT-FROM.txt" |
          sed 's/^/Unpacked from the source archive of commit: /'
      fi
      printf 'SOURCE_DATE_EPOCH=%s\n' "$SOURCE_DATE_EPOCH"
      printf '\nBuilt from an unpacked source archive, not a git checkout, with the library\n'
      printf 'trees under build-sources/src/ as they were.\n'
    } >"$source_stage/BUILT-FROM.txt"
  fi
  for src in "$ogg_src" "$vorbis_src" "$lame_src"; do
    base=${src##*/}
    mkdir -p "$source_stage/build-sources/files/$base" "$source_stage/build-sources/src"
    find "$sources_root/files/$base" -maxdepth 1 -type f ! -name fetched \
      -exec cp -t "$source_stage/build-sources/files/$base" {} +
    cp -a "$src" "$source_stage/build-sources/src/$base"
  done
  # glibc's only as fetched: no build here compiles it, and its tree is large.
  base=${glibc_files##*/}
  mkdir -p "$source_stage/build-sources/files/$base"
  find "$glibc_files" -maxdepth 1 -type f ! -name fetched \
    -exec cp -t "$source_stage/build-sources/files/$base" {} +
  tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --mode=u+rwX,go+rX,go-w --format=gnu -C "$work/source-stage" -cf - "$source_name" |
    xz -6 -T1 -c >"$root/$release_source"
  rm -rf "$work/source-stage"
}
