#!/usr/bin/env bash
# The end-to-end suite: starts the real desktop app under the test display
# and drives it through the page's bridge over the DevTools protocol.
# Run by run-tests-inner.sh (inside the D-Bus session, with display.sh
# sourced); can also be run on its own after a build: it then starts its own
# session and display. Arguments go to `node --test` (reporters, files).
# It closes with "e2e: P passed, F failed" (scripts/test-results.sh).
#
# No file runs for ever: the runner ends a file that has not ended within
# the limit below (a test's own limit, set in its file, fails it sooner and
# lets the file go on), and a file whose tests have all ended is ended even
# if something it started is left waiting.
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
# The longest files (the benches, the ends) take two to four minutes on two
# busy cores, the whole suite 13 to 21; each test's own limit is about four
# times its longest time there (tests/e2e/lib/app.js).
limits=(--test-concurrency=1 --test-timeout=$((15 * 60 * 1000)) --test-force-exit)
if [ -z "${TALVIO_TEST_DISPLAY:-}" ]; then
  # Standalone: a private session bus and display for this run only.
  exec dbus-run-session -- bash -c '
    cleanups=()
    source scripts/env/display.sh
    trap "for c in \"\${cleanups[@]}\"; do eval \"\$c\"; done" EXIT
    [ -n "${TALVIO_TEST_DISPLAY:-}" ] || exit 1
    bash scripts/tests.d/e2e.sh "$@"
  ' e2e "$@"
fi

# The runner's own report when the caller names none: spec on a terminal,
# TAP otherwise.
reporters=()
case " $* " in
  *" --test-reporter"*) ;;
  *) if [ -t 1 ]; then reporters=(--test-reporter=spec); else reporters=(--test-reporter=tap); fi
     reporters+=(--test-reporter-destination=stdout) ;;
esac
# The forced end of the run comes before a file reporter has written all it
# holds, so the tests are counted from the lines scripts/test-results.mjs
# writes as each ends, into TALVIO_E2E_RESULTS when that names a file to
# keep (scripts/loaded-tests.sh reads it).
# shellcheck source=scripts/test-results.sh
source scripts/test-results.sh
if [ -n "${TALVIO_E2E_RESULTS:-}" ]; then
  results=$TALVIO_E2E_RESULTS
else
  results=$(mktemp)
  trap 'rm -f "$results" "$results.ended"' EXIT
fi
node_results_args "$results"
(cd tests/e2e && TALVIO_TEST_RESULTS=$results exec node --test "${limits[@]}" "${reporters[@]}" "${results_args[@]}" "$@")
rc=$?
count_node_results "$results" "$rc" "e2e: the run"
closing_line e2e "$results_passed" "$results_failed" "$results_skipped"
# A failure counted fails the suite even when the runner ended with 0 (a
# file that exited before a test it had registered ended).
[ "$rc" -ne 0 ] || [ "$results_closed_failed" -eq 0 ] || rc=1
exit $rc
