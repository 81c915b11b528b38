#!/usr/bin/env bash
# Every library GR_MUSIC.exe is linked with statically has its notice in the zip's licenses\:
# each file outside the build that its link map says went in (an archive a member came from, an
# object loaded whole) is either one of the three libraries built from Debian's sources, whose
# COPYING and copyright the zip carries, or a file of an installed Debian package, whose
# copyright file the zip carries. Every license text a notice refers to in
# /usr/share/common-licenses is there too.
#   bash tests/windows_notices_test.sh ZIP LINK_MAP
set -uo pipefail
zip=$1 map=$2
# shellcheck source=tests/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

[ -s "$map" ] || { echo "no link map $map (tools/build-windows.sh links with one)"; exit 1; }
# A text of the zip as the Linux file it was made from: no CRLF, no UTF-8 signature.
zip_text() { unzip -p "$zip" "$1" | sed '1s/^\xef\xbb\xbf//; s/\r$//'; }
shipped=$(unzip -Z1 "$zip" 'licenses/*') || exit 99

# The prefix's archives, by the source package of their license texts.
declare -A library_of=([libogg.a]=libogg [libvorbis.a]=libvorbis [libvorbisenc.a]=libvorbis
                       [libmp3lame.a]=lame)
inputs=$(awk 'NR == 1 && /^Archive member included/ { members = 1; next }
              /^Discarded input sections/ { members = 0 }
              members && /^\// { sub(/\(.*/, ""); print }
              /^LOAD \/.*\.o$/ { print substr($0, 6) }' "$map" | LC_ALL=C sort -u)
count=0
while IFS= read -r input; do
  [ -n "$input" ] || continue
  count=$((count + 1))
  input=$(realpath -s "$input")
  name=${input##*/}
  package=$(dpkg-query -S "$input" 2>/dev/null | sed -n '1s/^\([^:, ]*\).*/\1/p')
  if [ -z "$package" ]; then
    library=${library_of[$name]-}
    if [ -z "$library" ]; then
      fail "$input went into GR_MUSIC.exe; it is no Debian package's, and this test knows no notice of it"
      continue
    fi
    for kind in COPYING copyright; do
      if ! grep -qx "licenses/$library-[0-9].*-$kind\.txt" <<<"$shipped"; then
        fail "$input went into GR_MUSIC.exe, but the zip has no licenses/$library-*-$kind.txt"
      fi
    done
    continue
  fi
  copyright=$(realpath "/usr/share/doc/$package/copyright" 2>/dev/null)
  notice=licenses/$(basename "$(dirname "$copyright")")-copyright.txt
  if [ ! -f "$copyright" ]; then
    fail "$input, of $package, went into GR_MUSIC.exe; the package has no copyright file"
  elif ! grep -qxF "$notice" <<<"$shipped"; then
    fail "$input, of $package, went into GR_MUSIC.exe, but the zip has no $notice"
  elif ! cmp -s <(zip_text "$notice") "$copyright"; then
    fail "$notice in the zip is not $copyright"
  fi
done <<<"$inputs"
# A map read wrongly would pass everything above.
if [ "$count" -lt 5 ]; then
  fail "the link map named $count files outside the build; it names libstdc++ alone, the C runtime and the three libraries"
fi

# The license texts the notices refer to.
while IFS= read -r notice; do
  for text in $(zip_text "$notice" | grep -o '/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+]' | sort -u); do
    if ! grep -qxF "licenses/${text##*/}.txt" <<<"$shipped"; then
      fail "$notice refers to $text, but the zip has no licenses/${text##*/}.txt"
    elif ! cmp -s <(zip_text "licenses/${text##*/}.txt") "$text"; then
      fail "licenses/${text##*/}.txt in the zip is not $text"
    fi
  done
done < <(grep -- '-copyright\.txt$' <<<"$shipped")

end_checks "Every one of the $count files the link took code from has its notice in the zip."
