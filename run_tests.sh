#!/usr/bin/env bash
# Builds with warnings as errors and runs the whole test suite.
#   ./run_tests.sh [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")"

# node runs the web page's own modules' tests (web_rooms), which need nothing from npm.
bash tools/install-packages.sh nodejs
# -U drops any GR_MUSIC_SHA1 left in build/ (another digest, or an empty value):
# this build is always for the reference file.
cmake -S . -B build -UGR_MUSIC_SHA1 -DCMAKE_BUILD_TYPE=Release -DGR_MUSIC_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)"
cd build && ctest --output-on-failure -j"$(nproc)" "$@"
