#!/usr/bin/env bash
# The end-to-end suite: starts the real desktop app under the test display
# and drives it through the page's bridge over the DevTools protocol.
# Run by run-tests-inner.sh (inside the D-Bus session, with display.sh
# sourced); can also be run on its own after a build: it then starts its own
# session and display.
set -uo pipefail
cd "$(dirname "$0")/../.."
export TALVIO_BUILD_DIR=${TALVIO_BUILD_DIR:-$(pwd)/build}
if [ ! -x "$TALVIO_BUILD_DIR/desktop/talvio" ]; then
  echo "e2e: $TALVIO_BUILD_DIR/desktop/talvio is not built" >&2
  exit 1
fi
if [ ! -d tests/e2e/node_modules/ws ]; then
  (cd tests/e2e && npm install --no-audit --no-fund --loglevel=error) || exit 1
fi
if [ -z "${TALVIO_TEST_DISPLAY:-}" ]; then
  # Standalone: a private session bus and display for this run only.
  exec dbus-run-session -- bash -c '
    cleanups=()
    source scripts/env/display.sh
    trap "for c in \"\${cleanups[@]}\"; do eval \"\$c\"; done" EXIT
    [ -n "${TALVIO_TEST_DISPLAY:-}" ] || exit 1
    cd tests/e2e && node --test --test-concurrency=1
  '
fi
cd tests/e2e && exec node --test --test-concurrency=1
