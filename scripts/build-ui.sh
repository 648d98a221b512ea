#!/usr/bin/env bash
# Builds the page into ui/dist when the page exists; the desktop app embeds it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f ui/package.json ]; then
  (cd ui && npm run --silent build)
fi
