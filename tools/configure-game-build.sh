#!/usr/bin/env bash
# Configures build-game/, a build of GR_MUSIC that accepts the given music.dat,
# apart from build/ (which setup.sh and run_tests.sh keep for the reference file).
#   tools/configure-game-build.sh /path/to/Gloamreach/Data/music.dat
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 /path/to/Gloamreach/Data/music.dat" >&2
  exit 2
fi
music=$1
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
cmake -S . -B build-game -DCMAKE_BUILD_TYPE=Release -DGR_MUSIC_SHA1="$digest" >/dev/null
echo "build-game/ is configured for SHA-1 $digest of \"$music\"."
