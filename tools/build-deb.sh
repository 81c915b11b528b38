#!/usr/bin/env bash
# Makes the Debian package dist/gr-music_<version>_<arch>.deb: a Release build with Debian's
# hardening flags, staged by cmake --install, its dependencies worked out by dpkg-shlibdeps,
# then checked by lintian (an error fails the build) and against the expected file list.
#   bash tools/build-deb.sh [SHA1]      (or GR_MUSIC_SHA1=... in the environment)
# Without a digest the package accepts the reference music file, as a plain CMake build does.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=tools/release-lib.sh
source tools/release-lib.sh
release_digest "$@"

bash tools/install-packages.sh dpkg-dev lintian

build=$root/build-deb
# dpkg-shlibdeps and dpkg-gencontrol work in a debian/ folder and expect the files staged in
# debian/<package>: a scratch one under the build folder, not in the source tree.
meta=$build/pkg
stage=$meta/debian/gr-music
changelog=packaging/deb/changelog
deb=$release_deb
# Every time stamp in the package is one source date, so a rebuild from the same commit gives
# the same bytes.
release_source_date

# CMake reads no CPPFLAGS, so the preprocessor's hardening (_FORTIFY_SOURCE) joins CXXFLAGS.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DGR_MUSIC_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "${digest_arg[@]}" >/dev/null
cmake --build "$build" --target GR_MUSIC -j"$jobs"

rm -rf "$meta"
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
doc=$stage/usr/share/doc/gr-music
# The sections dh_strip removes from an executable, and every symbol.
strip --remove-section=.comment --remove-section=.note "$stage/usr/bin/GR_MUSIC"
gzip -9n "$stage/usr/share/man/man1/GR_MUSIC.1"
install -m 0644 packaging/deb/copyright "$doc/copyright"
gzip -9nc "$changelog" >"$doc/changelog.Debian.gz"
install -D -m 0644 packaging/deb/lintian-overrides "$stage/usr/share/lintian/overrides/gr-music"

# The package's version must be the one the program announces.
banner=$("$stage/usr/bin/GR_MUSIC" || true)
banner=${banner%%$'\n'*}
if [ "$banner" != "Gloamreach Music Extractor v$version" ]; then
  echo "The package is version $debian_version but the program says: $banner" >&2
  exit 1
fi

cp packaging/deb/control "$changelog" "$meta/debian/"
mkdir -p "$stage/DEBIAN"
(cd "$meta" &&
  dpkg-shlibdeps -Tdebian/substvars debian/gr-music/usr/bin/GR_MUSIC &&
  dpkg-gencontrol -pgr-music -Tdebian/substvars -Pdebian/gr-music)

(cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) \
  >"$stage/DEBIAN/md5sums"
chmod -R u=rwX,go=rX "$stage"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
mkdir -p dist
dpkg-deb --root-owner-group --build "$stage" "$deb" >/dev/null

expected="./usr/bin/GR_MUSIC
./usr/share/doc/gr-music/Usage.txt
./usr/share/doc/gr-music/changelog.Debian.gz
./usr/share/doc/gr-music/copyright
./usr/share/lintian/overrides/gr-music
./usr/share/man/man1/GR_MUSIC.1.gz"
actual=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "$deb holds other files than expected:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi

echo "lintian $deb:"
lintian --fail-on error --display-info --pedantic "$deb"
echo "Made $deb"
dpkg-deb --field "$deb" Depends
bash tools/write-checksums.sh
