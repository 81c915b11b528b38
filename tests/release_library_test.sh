#!/usr/bin/env bash
# build_library's stamp (tools/release-lib.sh): a library is built again whenever anything it is
# built from changes (a file anywhere in its source tree, the text of a header forced in with
# -include, its flags, its configure arguments), and only then. A stamp that misses a change
# leaves the old library in the prefix, and a stale .exe or page ships.
#   bash tests/release_library_test.sh SOURCE_DIR SCRATCH_DIR
# The library is a small fake: its configure writes a Makefile that runs the C preprocessor,
# with the flags given, over its one source two folders down, and installs what comes out.
set -uo pipefail
source_dir=$1 scratch=$2
# shellcheck source=tests/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

rm -rf "$scratch" && mkdir -p "$scratch/fakelib-1.0/lib/core" "$scratch/work" || exit 99
lib=$scratch/fakelib-1.0
# Outside the library's tree, as the release scripts keep theirs.
header=$scratch/work/forced.h
runs=$scratch/configure-runs
cat >"$lib/configure" <<'EOF'
#!/bin/sh
for arg; do
  case $arg in
    --prefix=*) prefix=${arg#*=} ;;
    CFLAGS=*) cflags=${arg#*=} ;;
    CPPFLAGS=*) cppflags=${arg#*=} ;;
    --with-mark=*) mark=${arg#*=} ;;
  esac
done
src=$(cd "$(dirname "$0")" && pwd)
echo ran >>"$src/../configure-runs"
printf 'all:\n\tcc %s %s -DMARK=%s -E -P %s -o value.i\n' "$cflags" "$cppflags" "$mark" \
  "$src/lib/core/value.c" >Makefile
printf 'install:\n\tmkdir -p %s/lib && cp value.i %s/lib/\n' "$prefix" "$prefix" >>Makefile
EOF
chmod +x "$lib/configure"
: >"$runs"

# What build_library needs of a target, here "fake", and of the script that sources it.
cd "$source_dir" || exit 99
# shellcheck source=tools/release-lib.sh
source tools/release-lib.sh >/dev/null || exit 99
# shellcheck disable=SC2034  # build_library reads them
work=$scratch/work fake_prefix=$scratch/prefix fake_cflags=-O2 fake_cppflags=-DFAKE
fake_configure() {
  local src=$1
  shift
  "$src/configure" "$@"
}

# The library's source, the header's value, its flag and its configure argument, row by row;
# each row after the first changes at most one of them from the row before.
previous=
while IFS='|' read -r what source value flag mark; do
  printf 'source %s header HEADER flag FLAG mark MARK\n' "$source" >"$lib/lib/core/value.c"
  printf '#define HEADER %s\n' "$value" >"$header"
  before=$(wc -l <"$runs")
  if ! out=$( (build_library fake fakelib "$lib" "-include $header -DFLAG=$flag" \
    --with-mark="$mark") 2>&1); then
    fail "$what: build_library failed: $out"
    continue
  fi
  built=$(($(wc -l <"$runs") - before))
  state="$source $value $flag $mark"
  if [ "$state" = "$previous" ] && [ "$built" -ne 0 ]; then
    fail "$what: built again with nothing changed"
  elif [ "$state" != "$previous" ] && [ "$built" -ne 1 ]; then
    fail "$what: not built again ($out)"
  fi
  installed=$(tr -s ' \n' ' ' <"$fake_prefix/lib/value.i" 2>/dev/null)
  expected="source $source header $value flag $flag mark $mark "
  if [ "$installed" != "$expected" ]; then
    fail "$what: the prefix holds \"$installed\", not \"$expected\""
  fi
  previous=$state
done <<'EOF'
the first build|1|1|1|1
nothing changed|1|1|1|1
a file two folders down the tree|2|1|1|1
the forced-in header's text|2|2|1|1
the flags|2|2|2|1
a configure argument|2|2|2|2
the header as it was before|2|1|2|2
EOF

end_checks
