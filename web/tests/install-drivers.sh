#!/usr/bin/env bash
# What the page's tests, screenshot and benchmark drive: Debian's Chromium and Firefox ESR,
# unzip for the zip, and puppeteer-core from npm at the locked version (it downloads no
# browser). Installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash tools/install-packages.sh chromium firefox-esr webkit2gtk-driver xvfb unzip nodejs
if ! command -v npm >/dev/null; then bash tools/install-packages.sh npm; fi
# The lock file decides; node_modules is made again whenever the lock file changed.
stamp=node_modules/.gr-music-lock
if [ "$(cat "$stamp" 2>/dev/null)" != "$(sha256sum <package-lock.json)" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  sha256sum <package-lock.json >"$stamp"
fi
