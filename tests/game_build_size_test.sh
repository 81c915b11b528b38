#!/usr/bin/env bash
# A build for a music.dat longer than the tracks, as a player with such a file of the game makes
# one: tools/configure-game-build.sh configures it in a scratch folder, the build records that
# file's digest and size, and the page's C interface, built there natively, accepts the file and
# states its size. Then the settings the configure step refuses, and the files the script does.
#   bash tests/game_build_size_test.sh SOURCE_DIR SCRATCH_DIR REFERENCE_MUSIC
set -uo pipefail
source_dir=$1 scratch=$2 reference=$3
# shellcheck source=tests/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

least=$(sed -n 's/^set(GR_MUSIC_TRACKS_END \([0-9]*\)).*/\1/p' "$source_dir/CMakeLists.txt")
if [ -z "$least" ] || [ ! -f "$reference" ]; then
  echo "no end of the tracks in CMakeLists.txt, or no $reference" >&2
  exit 99
fi
jobs=$(nproc)
if [ "$jobs" -gt 4 ]; then jobs=4; fi

# The reference file with bytes past its last track, under a name with a space.
mkdir -p "$scratch/Data dir" || exit 99
music="$scratch/Data dir/music.dat"
trap 'rm -f "$music" "$scratch/short.dat"' EXIT
{ cat "$reference" && head -c 4097 /dev/zero | tr '\0' 'G'; } >"$music" || exit 99
size=$(stat -c %s "$music")
digest=$(sha1sum <"$music" | cut -c1-40)
if [ "$size" -le "$least" ]; then echo "the file is not longer than the tracks" >&2; exit 99; fi

build=$scratch/build
if ! out=$(bash "$source_dir/tools/configure-game-build.sh" "$music" "$build" 2>&1); then
  fail "configure-game-build.sh failed: $out"
fi
cache=$build/CMakeCache.txt
for setting in "GR_MUSIC_SHA1:STRING=$digest" "GR_MUSIC_BYTES:STRING=$size"; do
  if ! grep -qxF "$setting" "$cache"; then fail "$cache has no $setting"; fi
done
if ! grep -qF "kExpectedMusicBytes = ${size}u;" "$build/generated/integrity/music_digest.h"; then
  fail "the generated header does not record $size bytes"
fi

if ! cmake --build "$build" -j"$jobs" --target web_interface_tests >"$scratch/build.log" 2>&1; then
  fail "web_interface_tests did not build; see $scratch/build.log"
else
  out=$(GR_MUSIC_ACCEPTED_FILE=$music "$build/tests/web_interface_tests" \
    --gtest_filter=WebCheckInterface.TheAcceptedFileIsAcceptedAtTheStatedSize 2>&1)
  status=$?
  # Passed, not skipped.
  if [ "$status" -ne 0 ] || [[ $out != *"[  PASSED  ] 1 test."* ]] || [[ $out == *SKIPPED* ]]; then
    fail "the interface built for $size bytes did not accept the file at that size:"
    printf '%s\n' "$out" | tail -20
  fi
fi

# Settings the configure step refuses, with the words that say why.
other=0123456789abcdef0123456789abcdef01234567
reference_digest=$(sed -n 's/^set(GR_MUSIC_REFERENCE_SHA1 "\([0-9a-f]*\)")$/\1/p' "$source_dir/CMakeLists.txt")
while IFS='|' read -r args words; do
  read -r -a settings <<<"$args"
  rm -rf "$scratch/refused"
  out=$(cmake -S "$source_dir" -B "$scratch/refused" -DGR_MUSIC_TESTS=OFF "${settings[@]}" 2>&1)
  status=$?
  out=$(printf '%s' "$out" | tr -s ' \n' '  ')
  if [ "$status" -eq 0 ] || [[ $out != *"$words"* ]]; then
    fail "configuring with $args: status $status, not refused with \"$words\""
    printf '%s\n' "$out" | tail -5
  fi
done <<EOF
-DGR_MUSIC_SHA1=$other|GR_MUSIC_BYTES must give that music.dat's size
-DGR_MUSIC_SHA1=$other -DGR_MUSIC_BYTES=$((least - 1))|but it is "$((least - 1))"
-DGR_MUSIC_SHA1=$other -DGR_MUSIC_BYTES=0$size|but it is "0$size"
-DGR_MUSIC_SHA1=$other -DGR_MUSIC_BYTES=${size}B|but it is "${size}B"
-DGR_MUSIC_SHA1=$other -DGR_MUSIC_BYTES=1234567890123456|but it is "1234567890123456"
-DGR_MUSIC_SHA1=$reference_digest -DGR_MUSIC_BYTES=$size|but GR_MUSIC_BYTES is $size
EOF
rm -rf "$scratch/refused"

# A file shorter than the tracks is refused by the script, before anything is configured.
head -c $((least - 1)) "$reference" >"$scratch/short.dat"
rm -rf "$scratch/short-build"
out=$(bash "$source_dir/tools/configure-game-build.sh" "$scratch/short.dat" "$scratch/short-build" 2>&1)
status=$?
if [ "$status" -ne 1 ] || [[ $out != *"holds at least $least"* ]] || [ -e "$scratch/short-build" ]; then
  fail "a file of $((least - 1)) bytes: status $status, $out"
fi

end_checks
