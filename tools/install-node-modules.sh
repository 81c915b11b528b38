#!/usr/bin/env bash
# The npm packages at the versions package-lock.json locks: esbuild, which bundles the page's
# scripts, and what the page's tests and benchmark drive the browsers with. node_modules is
# made again whenever the lock file changed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-packages.sh nodejs
# A node from elsewhere (NodeSource's) brings its own npm, which Debian's npm package conflicts with.
if ! command -v npm >/dev/null; then bash tools/install-packages.sh npm; fi
stamp=node_modules/.gr-music-lock
if [ "$(cat "$stamp" 2>/dev/null)" != "$(sha256sum <package-lock.json)" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  sha256sum <package-lock.json >"$stamp"
fi
