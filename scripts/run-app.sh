#!/usr/bin/env bash
# Starts the desktop app from the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
exec "$BUILD/desktop/talvio" "${@:2}"
