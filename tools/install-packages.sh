#!/usr/bin/env bash
# Installs the Debian packages that building and testing GR_MUSIC need, only if
# some are missing. Extra package names on the command line are added to the list.
set -euo pipefail

packages=(g++ make cmake pkg-config libgtest-dev libvorbis-dev libogg-dev libmp3lame-dev
          libmpg123-dev lame "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  # A Debian installed with a root password has no sudo: say what to do, not "command not found".
  if ! command -v sudo >/dev/null; then
    echo "Installing needs root, and this system has no sudo: run this again as root (su -)." >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update -qq
# Through env, since sudo drops the caller's environment.
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
