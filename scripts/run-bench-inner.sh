#!/usr/bin/env bash
# The body of run-bench.sh, already inside the D-Bus session.
set -uo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/test-session.sh
source scripts/test-session.sh bench
node bench/app/footprint.mjs
node bench/app/reading.mjs
node bench/app/open-files.mjs
