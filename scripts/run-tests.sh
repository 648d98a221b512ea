#!/usr/bin/env bash
# Runs every test suite inside one private D-Bus session, with the services
# the tests need (credential store, sound server, display) started by the
# scripts in scripts/env/. Exits non-zero when any suite fails.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export TALVIO_BUILD_DIR=$(cd "$BUILD" && pwd)
exec dbus-run-session -- bash scripts/run-tests-inner.sh
