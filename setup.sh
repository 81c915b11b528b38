#!/usr/bin/env bash
# One command on a fresh Debian machine: installs what is missing, builds GR_MUSIC
# and the reference music file, and extracts that file into tracks/.
#   ./setup.sh [wav|ogg|mp3]      (default: wav)
set -euo pipefail
cd "$(dirname "$0")"
format=${1:-wav}

bash tools/install-packages.sh
# -U drops any GR_MUSIC_SHA1 and GR_MUSIC_BYTES left in build/ (another file's, or empty):
# this build is always for the reference file.
cmake -S . -B build -UGR_MUSIC_SHA1 -UGR_MUSIC_BYTES -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
if [ ! -f build/reference/music.dat ]; then
  mkdir -p build/reference
  ./build/make_reference_music build/reference/music.dat
fi
mkdir -p tracks
cd tracks
# Only this run's tracks stay: the files an earlier run in another format wrote go first.
# Anything else in tracks/ is left alone.
for number in 1 2 3 4 5 6 7 8 9 10; do
  rm -f "Track $number.wav" "Track $number.ogg" "Track $number.mp3"
done
../build/GR_MUSIC "$format" ../build/reference/music.dat
