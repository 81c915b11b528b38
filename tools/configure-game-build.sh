#!/usr/bin/env bash
# Configures build-game/ (or the folder given), a build of GR_MUSIC that accepts the given
# music.dat, by its digest and its size, apart from build/ (which setup.sh and run_tests.sh keep
# for the reference file).
#   tools/configure-game-build.sh /path/to/Gloamreach/Data/music.dat [BUILD_DIR]
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 /path/to/Gloamreach/Data/music.dat [BUILD_DIR]" >&2
  exit 2
fi
music=$1
# A folder given is where the caller stands, not where the script goes.
build=$(realpath -m -- "${2:-$(dirname "$0")/../build-game}")
# A wrong path must stop here: an empty or odd digest would otherwise be cached.
if [ ! -f "$music" ] || [ ! -r "$music" ]; then
  echo "$0: cannot read \"$music\"" >&2
  exit 1
fi
size=$(stat -c %s -- "$music")
if [ "$size" -lt 111809812 ]; then
  echo "$0: \"$music\" is $size bytes; the game's music.dat holds at least 111809812" >&2
  exit 1
fi
# Read through stdin, so that sha1sum does not escape odd file names.
digest=$(sha1sum < "$music" | cut -c1-40)
if ! [[ $digest =~ ^[0-9a-f]{40}$ ]]; then
  echo "$0: sha1sum gave \"$digest\", not 40 hex digits" >&2
  exit 1
fi

cd "$(dirname "$0")/.."
bash tools/install-packages.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DGR_MUSIC_SHA1="$digest" \
  -DGR_MUSIC_BYTES="$size" >/dev/null
echo "$build/ is configured for SHA-1 $digest of \"$music\" ($size bytes)."
