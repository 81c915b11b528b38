#!/usr/bin/env bash
# Makes the Debian source and binary packages with dpkg-buildpackage from the packaging in
# packaging/deb/debian/, checks them with lintian (an error or a warning fails the build), and
# moves them to dist/ (release-lib.sh names them; <revision> is debian/changelog's):
# gr-music_<version>-<revision>.dsc, gr-music_<version>.orig.tar.xz,
# gr-music_<version>-<revision>.debian.tar.xz, gr-music_<version>-<revision>_<arch>.deb and
# its -dbgsym package.
# The packaging is kept in packaging/deb/debian/, not in a debian/ at the top: a 3.0 (quilt)
# source package is the orig tarball plus debian/, and building it in a scratch unpacking of
# the commit keeps the checkout's build folders, dist/ and node_modules/ away from
# dpkg-source and debian/rules clean.
#   bash tools/build-deb.sh [SHA1 BYTES]      (or GR_MUSIC_SHA1=... GR_MUSIC_BYTES=... in the environment)
# Without a digest the package accepts the reference music file, as a plain CMake build does.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=tools/release-lib.sh
source tools/release-lib.sh
release_digest "$@"

bash tools/install-packages.sh dpkg-dev debhelper lintian xz-utils

build=$root/build-deb
tree=$build/gr-music-$version
orig=$build/gr-music_$version.orig.tar.xz
rm -rf "$build" && mkdir -p "$tree"

# The orig tarball: the project's tree at this commit (in an unpacked source archive, the tree
# as it is, outside the build's own output), every file of the one time, the commit's.
orig_date=$(release_source_date && echo "$SOURCE_DATE_EPOCH")
if $in_git; then
  git archive --format=tar HEAD | tar -x -C "$tree"
  if [ -n "$(git status --porcelain)" ]; then
    log "uncommitted changes are not in the package: it is built from the commit"
  fi
else
  find "$root" -mindepth 1 -maxdepth 1 ! -name 'build*' ! -name dist ! -name tracks ! -name out \
    ! -name node_modules ! -name BUILT-FROM.txt -exec cp -a -t "$tree" {} +
fi
tar --sort=name --mtime="@$orig_date" --owner=0 --group=0 --numeric-owner \
  --mode=u+rwX,go+rX,go-w --format=gnu -C "$build" -cf - "${tree##*/}" |
  xz -6 -T1 -c >"$orig"
cp -r "$tree/packaging/deb/debian" "$tree/debian"

# The packages' own time stamps are the changelog's date (dpkg-buildpackage's SOURCE_DATE_EPOCH),
# unless the caller sets one.
log "dpkg-buildpackage"
(cd "$tree" && GR_MUSIC_SHA1="$digest" GR_MUSIC_BYTES="$music_bytes" \
  dpkg-buildpackage -us -uc -j"$jobs")

changes=$build/gr-music_${debian_version}_$(dpkg --print-architecture).changes
log "lintian"
lintian --fail-on error,warning --display-info --pedantic "$changes"

expected="./usr/bin/GR_MUSIC
./usr/share/doc/gr-music/Usage.txt
./usr/share/doc/gr-music/changelog.Debian.gz
./usr/share/doc/gr-music/copyright
./usr/share/lintian/overrides/gr-music
./usr/share/man/man1/GR_MUSIC.1.gz"
actual=$(dpkg-deb --fsys-tarfile "$build/${release_deb#dist/}" | tar -t | grep -v '/$' |
  LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "${release_deb#dist/} holds other files than expected:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi

mkdir -p dist
for file in "${release_debs[@]}"; do
  mv "$build/${file#dist/}" dist/
  echo "Made $file"
done
dpkg-deb --field "$release_deb" Depends
bash tools/write-checksums.sh
