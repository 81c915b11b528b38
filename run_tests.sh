#!/usr/bin/env bash
# Builds with warnings as errors and runs the whole test suite.
#   ./run_tests.sh [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")"

# node runs the web page's own modules' tests (web_rooms), which need nothing from npm.
bash tools/install-packages.sh nodejs
# Where Debian's chromium is installed, the Chromium tests that need no built page run too
# (web_view_chromium, web_wiring_chromium): they bundle with esbuild and drive the browser with
# puppeteer-core, the npm packages the lock file pins.
if [ -x /usr/bin/chromium ]; then bash tools/install-node-modules.sh; fi
# -U drops any GR_MUSIC_SHA1 and GR_MUSIC_BYTES left in build/ (another file's, or empty):
# this build is always for the reference file.
cmake -S . -B build -UGR_MUSIC_SHA1 -UGR_MUSIC_BYTES -DCMAKE_BUILD_TYPE=Release \
  -DGR_MUSIC_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)"
cd build && ctest --output-on-failure -j"$(nproc)" "$@"
