#!/usr/bin/env bash
# The file a release is built for, by its digest and its size, as tools/release-lib.sh's
# release_digest reads them, and as each release script hands it its own arguments and
# environment.
#   bash tests/release_digest_test.sh SOURCE_DIR SCRATCH_DIR [SCRIPT...]
# Without SCRIPT, release_digest itself. With one, e.g. build-web.sh: the script, run from a
# copy of what it reads first, must refuse at once a malformed digest or size, or a digest
# without its size, from its arguments or from GR_MUSIC_SHA1 and GR_MUSIC_BYTES, the arguments
# first. A script that lost any of them would start building instead (and be stopped after
# 30 s), so no run here ever builds.
set -uo pipefail
source_dir=$1 scratch=$2
shift 2
# shellcheck source=tests/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

good=0123456789abcdef0123456789abcdef01234567
other=89abcdef0123456789abcdef0123456789abcdef
upper=0123456789ABCDEF0123456789ABCDEF01234567
reference=$(sed -n 's/^set(GR_MUSIC_REFERENCE_SHA1 "\([0-9a-f]*\)")$/\1/p' "$source_dir/CMakeLists.txt")
least=$(sed -n 's/^set(GR_MUSIC_TRACKS_END \([0-9]*\)).*/\1/p' "$source_dir/CMakeLists.txt")
if [ -z "$reference" ] || [ -z "$least" ]; then
  echo "CMakeLists.txt names no reference digest or no end of the tracks" >&2
  exit 99
fi
big=$((least + 4097)) bigger=$((least + 1))

# Runs COMMAND... with GR_MUSIC_SHA1 and GR_MUSIC_BYTES as given ("-" for unset).
with_env() {
  local sha1=$1 bytes=$2
  shift 2
  local env_args=(-u GR_MUSIC_SOURCES -u GR_MUSIC_SHA1 -u GR_MUSIC_BYTES)
  if [ "$sha1" != - ]; then env_args+=(GR_MUSIC_SHA1="$sha1"); fi
  if [ "$bytes" != - ]; then env_args+=(GR_MUSIC_BYTES="$bytes"); fi
  env "${env_args[@]}" "$@"
}

# What release_digest makes of ARGS... with that environment: digest_arg, its words joined by
# spaces, or the message and status of its refusal.
digest_of() {
  local sha1=$1 bytes=$2
  shift 2
  # shellcheck disable=SC2016  # expanded by the inner shell
  (cd "$source_dir" && with_env "$sha1" "$bytes" bash -c \
    'source tools/release-lib.sh >/dev/null && release_digest "$@" && echo "${digest_arg[*]}"' \
    release_digest "$@") 2>&1
  local status=$?
  if [ "$status" -ne 0 ]; then echo "status $status"; fi
}

if [ $# -eq 0 ]; then
  # GR_MUSIC_SHA1 | GR_MUSIC_BYTES | arguments | what cmake is given, or refused:the refusal's words
  while IFS='|' read -r sha1 bytes args expected; do
    read -r -a words <<<"$args"
    actual=$(digest_of "$sha1" "$bytes" "${words[@]}")
    case $expected in
      refused:*)
        if [[ $actual != *"status 2" ]] || [[ $actual != *"${expected#refused:}"* ]]; then
          fail "[$sha1|$bytes|$args] not refused with \"${expected#refused:}\": $actual"
        fi ;;
      *)
        if [ "$actual" != "$expected" ]; then
          fail "[$sha1|$bytes|$args] gave \"$actual\", not $expected"
        fi ;;
    esac
  done <<EOF
-|-||-UGR_MUSIC_SHA1 -UGR_MUSIC_BYTES
|||-UGR_MUSIC_SHA1 -UGR_MUSIC_BYTES
-|-|$good $big|-DGR_MUSIC_SHA1=$good -DGR_MUSIC_BYTES=$big
$good|$big||-DGR_MUSIC_SHA1=$good -DGR_MUSIC_BYTES=$big
$other|$bigger|$good $big|-DGR_MUSIC_SHA1=$good -DGR_MUSIC_BYTES=$big
-|-|$upper $least|-DGR_MUSIC_SHA1=$upper -DGR_MUSIC_BYTES=$least
$reference|$least||-DGR_MUSIC_SHA1=$reference -DGR_MUSIC_BYTES=$least
-|-|$reference $big|refused:$reference is the reference file's digest, which is $least bytes long
-|-|$good|refused:$good comes without its music.dat's size
-|$big|$good|refused:$good comes without its music.dat's size
$good|-||refused:$good comes without its music.dat's size
$good|||refused:$good comes without its music.dat's size
-|$big||refused:a size ($big bytes) without the digest
-|-|$good $((least - 1))|refused:"$((least - 1))" is not the size of a music.dat
-|-|$good 0$big|refused:"0$big" is not the size of a music.dat
-|-|$good ${big}x|refused:"${big}x" is not the size of a music.dat
-|-|$good -$big|refused:"-$big" is not the size of a music.dat
-|-|$good 1234567890123456|refused:"1234567890123456" is not the size of a music.dat
$good|zz||refused:"zz" is not the size of a music.dat
-|-|${good}0 $big|refused:"${good}0" is not a SHA-1 digest
-|-|${good%?} $big|refused:"${good%?}" is not a SHA-1 digest
-|-|${good%?}g $big|refused:"${good%?}g" is not a SHA-1 digest
$good|$big|zz $big|refused:"zz" is not a SHA-1 digest
-|-|$good $big $other|refused:usage
EOF
fi

for script in "$@"; do
  # What a release script reads before it takes its digest; nothing of a build.
  copy=$scratch/$script
  rm -rf "$copy" && mkdir -p "$copy/packaging/deb/debian" || exit 99
  cp -r "$source_dir/tools" "$copy/" && cp "$source_dir/CMakeLists.txt" "$copy/" &&
    cp "$source_dir/packaging/deb/debian/changelog" "$copy/packaging/deb/debian/" || exit 99
  # GR_MUSIC_SHA1 | GR_MUSIC_BYTES | arguments | the words of the refusal
  while IFS='|' read -r sha1 bytes args refusal; do
    read -r -a words <<<"$args"
    out=$(with_env "$sha1" "$bytes" timeout 30 bash "$copy/tools/$script" "${words[@]}" 2>&1 </dev/null)
    status=$?
    if [ "$status" -ne 2 ] || [[ $out != *"$refusal"* ]]; then
      fail "$script [$sha1|$bytes|$args]: status $status, not the refusal \"$refusal\":"
      printf '%s\n' "$out" | tail -5
    fi
  done <<EOF
-|-|${good%?} $big|"${good%?}" is not a SHA-1 digest
$good|$big|${other}0 $big|"${other}0" is not a SHA-1 digest
${good%?}|$big||"${good%?}" is not a SHA-1 digest
-|-|$good|$good comes without its music.dat's size
$good|-||$good comes without its music.dat's size
$good|$bigger|$other|$other comes without its music.dat's size
-|-|$good 12|"12" is not the size of a music.dat
$good|12||"12" is not the size of a music.dat
EOF
done

end_checks
