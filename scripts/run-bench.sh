#!/usr/bin/env bash
# Runs every benchmark program of the build, then the footprint bench
# (bench/app) inside a private D-Bus session with the test services
# (display, credential store, sound server) of scripts/env/.
# TALVIO_BENCH_ONLY=idle,start,split,ipc,record,send,ai picks parts of the footprint bench;
# TALVIO_BENCH_QUICK=1 runs it with tiny sizes (a check that it works).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export TALVIO_BUILD_DIR=$(cd "$BUILD" && pwd)
if [ -z "${TALVIO_BENCH_SKIP_PROGRAMS:-}" ]; then
  for b in "$BUILD"/bench/bench-*; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b"
  done
fi
if [ ! -d tests/e2e/node_modules/ws ]; then
  (cd tests/e2e && npm install --no-audit --no-fund --loglevel=error)
fi
exec dbus-run-session -- bash scripts/run-bench-inner.sh
