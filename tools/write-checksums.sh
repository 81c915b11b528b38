#!/usr/bin/env bash
# (Re)writes dist/SHA256SUMS over every artefact in dist/, so that
#   cd dist && sha256sum -c SHA256SUMS
# checks a download against a build anyone can redo.
set -euo pipefail
cd "$(dirname "$0")/../dist"
sums=$(find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | LC_ALL=C sort |
  xargs -r -d '\n' sha256sum --)
printf '%s\n' "$sums" >SHA256SUMS
