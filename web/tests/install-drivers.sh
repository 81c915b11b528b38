#!/usr/bin/env bash
# What the page's tests, screenshot and benchmark drive: Debian's Chromium and Firefox ESR,
# WebKitGTK's MiniBrowser through its WebDriver under Xvfb, unzip for the zip, and the npm
# packages at their locked versions (which download no browser). Installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash tools/install-packages.sh chromium firefox-esr webkit2gtk-driver xvfb unzip
bash tools/install-node-modules.sh
