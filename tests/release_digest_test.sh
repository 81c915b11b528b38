#!/usr/bin/env bash
# The digest a release is built for, as tools/release-lib.sh's release_digest reads it, and as
# each release script hands it its own argument and environment.
#   bash tests/release_digest_test.sh SOURCE_DIR SCRATCH_DIR [SCRIPT...]
# Without SCRIPT, release_digest itself. With one, e.g. build-web.sh: the script, run from a
# copy of what it reads first, must refuse a malformed digest at once, from its argument or
# from GR_MUSIC_SHA1, the argument first. A script that lost either would start building
# instead (and be stopped after 30 s), so no run here ever builds.
set -uo pipefail
source_dir=$1 scratch=$2
shift 2
# shellcheck source=tests/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

good=0123456789abcdef0123456789abcdef01234567
other=89abcdef0123456789abcdef0123456789abcdef
upper=0123456789ABCDEF0123456789ABCDEF01234567

# What release_digest makes of ARGS... with GR_MUSIC_SHA1 as given ("-" for unset): digest_arg,
# one word a line, or the status and message of its refusal.
digest_of() {
  local env=$1
  shift
  (
    cd "$source_dir" || exit 99
    if [ "$env" = - ]; then unset GR_MUSIC_SHA1; else export GR_MUSIC_SHA1=$env; fi
    source tools/release-lib.sh >/dev/null
    release_digest "$@"
    printf '%s\n' "${digest_arg[@]}"
  ) 2>&1
  local status=$?
  if [ "$status" -ne 0 ]; then echo "status $status"; fi
}

if [ $# -eq 0 ]; then
  # environment | arguments... | what cmake is given
  while IFS='|' read -r env args expected; do
    read -r -a words <<<"$args"
    actual=$(digest_of "$env" "${words[@]}")
    case $expected in
      refused)
        if [[ $actual != *"status 2" ]]; then fail "[$env|$args] not refused: $actual"; fi ;;
      *)
        if [ "$actual" != "$expected" ]; then fail "[$env|$args] gave \"$actual\", not $expected"; fi ;;
    esac
  done <<EOF
-||-UGR_MUSIC_SHA1
||-UGR_MUSIC_SHA1
-|$good|-DGR_MUSIC_SHA1=$good
$good||-DGR_MUSIC_SHA1=$good
$other|$good|-DGR_MUSIC_SHA1=$good
-|$upper|-DGR_MUSIC_SHA1=$upper
-|${good}0|refused
-|${good%?}|refused
-|${good%?}g|refused
-|$good $other|refused
$good|zz|refused
EOF
  # A refusal names what it refused.
  message=$(digest_of - "${good%?}")
  if [[ $message != *"\"${good%?}\""* ]]; then fail "the refusal does not name the digest: $message"; fi
fi

for script in "$@"; do
  # What a release script reads before it takes its digest; nothing of a build.
  copy=$scratch/$script
  rm -rf "$copy" && mkdir -p "$copy/packaging/deb/debian" || exit 99
  cp -r "$source_dir/tools" "$copy/" && cp "$source_dir/CMakeLists.txt" "$copy/" &&
    cp "$source_dir/packaging/deb/debian/changelog" "$copy/packaging/deb/debian/" || exit 99
  # environment | argument | the digest the refusal must name
  while IFS='|' read -r env arg refused; do
    env_args=(-u GR_MUSIC_SOURCES -u GR_MUSIC_SHA1)
    if [ "$env" != - ]; then env_args+=(GR_MUSIC_SHA1="$env"); fi
    args=()
    if [ -n "$arg" ]; then args=("$arg"); fi
    out=$(env "${env_args[@]}" timeout 30 bash "$copy/tools/$script" "${args[@]}" 2>&1 </dev/null)
    status=$?
    if [ "$status" -ne 2 ] || [[ $out != *"\"$refused\" is not a SHA-1 digest"* ]]; then
      fail "$script [$env|$arg]: status $status, not the refusal of \"$refused\":"
      printf '%s\n' "$out" | tail -5
    fi
  done <<EOF
-|${good%?}|${good%?}
$good|${other}0|${other}0
${good%?}||${good%?}
EOF
done

end_checks
