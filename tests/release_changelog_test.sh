#!/usr/bin/env bash
# The version check of tools/release-lib.sh: the .deb takes its version from the Debian
# changelog's newest entry, every other artefact from project() in CMakeLists.txt, so a release
# must be refused unless that newest entry is for project()'s version.
#   bash tests/release_changelog_test.sh SOURCE_DIR SCRATCH_DIR
# Each case writes project()'s version and the changelog's entries into a copy of what
# release-lib.sh reads, and sources it there.
set -uo pipefail
source_dir=$1 scratch=$2
# shellcheck source=tests/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

copy=$scratch/tree
rm -rf "$copy" && mkdir -p "$copy/packaging/deb/debian" || exit 99
cp -r "$source_dir/tools" "$copy/" || exit 99
arch=$(dpkg --print-architecture) || exit 99

# release_in PROJECT_VERSION ENTRY...: in a tree at that version whose changelog has those
# entries, newest first, what release-lib.sh sets (version, release_deb, release_zip, one a
# line), or its message and "status N".
release_in() {
  local project=$1 entry
  shift
  sed "s/^project(GR_MUSIC VERSION [0-9.]*/project(GR_MUSIC VERSION $project/" \
    "$source_dir/CMakeLists.txt" >"$copy/CMakeLists.txt"
  if ! grep -q "^project(GR_MUSIC VERSION ${project}[ )]" "$copy/CMakeLists.txt"; then
    echo "CMakeLists.txt's project() line is not where this test expects it" >&2
    exit 99
  fi
  for entry; do
    printf 'gr-music (%s) unstable; urgency=medium\n\n  * Release %s.\n\n' "$entry" "$entry"
    printf ' -- GR_MUSIC developers <gr-music@example.org>  Tue, 22 Dec 2026 04:45:00 +0000\n\n'
  done >"$copy/packaging/deb/debian/changelog"
  (
    cd "$copy" || exit 99
    source tools/release-lib.sh >/dev/null
    printf '%s\n' "$version" "$release_deb" "$release_zip"
  ) 2>&1
  local status=$?
  if [ "$status" -ne 0 ]; then echo "status $status"; fi
}

# project() | the changelog's entries, newest first | whether a release may go ahead
while IFS='|' read -r project entries verdict; do
  read -r -a entries <<<"$entries"
  actual=$(release_in "$project" "${entries[@]}")
  case $verdict in
    accepted)
      expected=$(printf '%s\n' "$project" "dist/gr-music_${entries[0]}_$arch.deb" \
        "dist/GR_MUSIC-$project-win64.zip")
      if [ "$actual" != "$expected" ]; then
        fail "[$project|${entries[*]}] gave \"$actual\", not \"$expected\""
      fi
      ;;
    refused)
      if [[ $actual != *"status 1" ]]; then
        fail "[$project|${entries[*]}] not refused: the artefacts would be of" \
          "$project, the .deb of ${entries[0]}: $actual"
      elif [[ $actual != *changelog*"$project"* ]]; then
        fail "[$project|${entries[*]}] refused without asking for a changelog entry" \
          "for $project: $actual"
      fi
      ;;
  esac
done <<'EOF'
2.0|2.0-1|accepted
2.1|2.0-1|refused
2.1|2.1-1 2.0-1|accepted
2.1|2.1-2 2.1-1 2.0-1|accepted
2.0|2.1-1 2.0-1|refused
2.1|2.0-1 2.1-1|refused
2.1|2.1.1-1 2.0-1|refused
2.1.1|2.1-1 2.0-1|refused
2.1|2.11-1 2.0-1|refused
EOF

end_checks
