#!/usr/bin/env bash
# The rebuild steps in the Windows zip's licenses/SOURCE.txt (or a Linux tarball's SOURCE.txt),
# followed as a player would in the source archive published with it: it unpacks under the name
# the steps give, every folder they enter or send the player to is there, and the script they
# run is there. Only the last step, the build itself, is not run.
#   bash tests/windows_source_test.sh ZIP|TARBALL SOURCE_ARCHIVE SCRATCH_DIR
set -uo pipefail
zip=$1 archive=$(realpath "$2") scratch=$3
# shellcheck source=tests/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

rm -rf "$scratch" && mkdir -p "$scratch" || exit 99
# The zip's text files have CRLF line ends, and a UTF-8 signature when not plain ASCII.
if [[ $zip == *.tar.gz ]]; then
  text=$(tar -xzOf "$zip" --wildcards '*/SOURCE.txt') || exit 99
else
  text=$(unzip -p "$zip" licenses/SOURCE.txt | sed '1s/^\xef\xbb\xbf//; s/\r$//') || exit 99
fi
# The steps: the indented block that starts with unpacking the archive.
steps=$(printf '%s\n' "$text" |
  awk '/^    tar / { on = 1 } on && !/^    / { exit } on { print substr($0, 5) }')
if [ -z "$steps" ]; then
  fail "SOURCE.txt has no steps that unpack the source archive:"
  printf '%s\n' "$text"
fi

cd "$scratch" || exit 99
while IFS= read -r step; do
  case $step in
    "tar -xf "*)
      name=${step#tar -xf }
      if [ "$name" != "${archive##*/}" ]; then
        fail "\"$step\": the source archive is published as ${archive##*/}"
      elif ! tar -xf "$archive"; then
        fail "\"$step\" failed"
      fi
      ;;
    "cd "*)
      dir=${step#cd }
      if [ -d "$dir" ]; then
        cd "$dir" || exit 99
      else
        fail "\"$step\": there is no folder $dir in $PWD, which holds: $(ls -A | tr '\n' ' ')"
      fi
      ;;
    "("*" under "*")")
      dir=${step##* under }
      dir=${dir%)}
      if [ ! -d "$dir" ]; then fail "\"$step\": there is no folder $dir in $PWD"; fi
      ;;
    "bash "*)
      script=${step#bash }
      if [ ! -f "$script" ]; then fail "\"$step\": there is no $script in $PWD"; fi
      ;;
    *)
      fail "a step this test does not know how to follow: \"$step\""
      ;;
  esac
done <<<"$steps"

cd / && rm -rf "$scratch"
end_checks
