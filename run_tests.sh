#!/usr/bin/env bash
# Builds with warnings as errors and runs the whole test suite.
#   ./run_tests.sh [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")"

bash tools/install-packages.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DGR_MUSIC_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)"
cd build && ctest --output-on-failure -j"$(nproc)" "$@"
