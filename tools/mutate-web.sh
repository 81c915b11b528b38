#!/usr/bin/env bash
# Mutation testing of the page's modules: StrykerJS changes web/*.js one mutant at a time and
# runs the node tests that reach the changed line (web/tests/rooms/). It fails when a mutant
# survives or no test reaches it; the report is build/mutation/index.html.
#   tools/mutate-web.sh [stryker options, e.g. --mutate web/zip.js]
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-node-modules.sh
exec npx --no-install stryker run web/tests/stryker.config.json "$@"
