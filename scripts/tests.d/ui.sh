#!/usr/bin/env bash
# The page's suites: type check, build, the engine feature check over the
# built files, the import circles among its modules, the text catalogues
# against their tables, the unit tests (Vitest, jsdom) and the browser tests
# (Debian's Chromium, fake shell bridge).
# Exits non-zero when any of them fails; closes with "ui: P passed, F failed",
# the unit and browser tests together, and the steps that failed on their
# own counted and named after it (scripts/test-results.sh).
set -uo pipefail
cd "$(dirname "$0")/../../ui"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 NO_COLOR=1 FORCE_COLOR=0

if [ ! -d node_modules ]; then
  echo "ui: node_modules is missing; run scripts/install-deps.sh first" >&2
  exit 1
fi

# The reports go to a folder of their own, kept when TALVIO_UI_RESULTS
# names it (scripts/loaded-tests.sh reads them).
if [ -n "${TALVIO_UI_RESULTS:-}" ]; then
  out=$TALVIO_UI_RESULTS
  mkdir -p "$out"
else
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi
status=0
# shellcheck source=scripts/test-results.sh
source ../scripts/test-results.sh
# A step that fails on its own counts as one failed in the closing line,
# named there.
step() {
  local name=$1; shift
  echo "-- ui: $name"
  "$@" && return 0
  echo "ui: $name FAILED"
  status=1
  failed_step "$name"
  return 1
}
# A test runner is counted by its report instead (count_vitest,
# count_node_results), which names it when it failed without a failed test.
runner() {
  local name=$1; shift
  echo "-- ui: $name"
  "$@"
  runner_rc=$?
  if [ $runner_rc -ne 0 ]; then echo "ui: $name FAILED"; status=1; fi
}

step "type check" npx --no-install tsc --noEmit -p tsconfig.json && echo "ui: type check passed"
step "build" npx --no-install vite build --logLevel warn
step "feature check" node scripts/check-features.mjs dist
step "import circles" node scripts/import-cycles.mjs src
rm -f "$out/vitest.json"
runner "unit tests" npx --no-install vitest run --reporter=default --reporter=json --outputFile.json="$out/vitest.json"
unit_rc=$runner_rc
# A browser file takes up to half a minute on two busy cores; one that has
# not ended in five (a page or browser that no longer answers) fails, and a
# file whose tests have ended is ended whatever it left open. That end comes
# before a file reporter has written all it holds, so the browser tests are
# counted from the lines scripts/test-results.mjs writes as each test ends.
node_results_args "$out/browser.results"
export TALVIO_TEST_RESULTS=$out/browser.results
runner "browser tests" node --test --test-timeout=$((5 * 60 * 1000)) --test-force-exit \
  --test-reporter=spec --test-reporter-destination=stdout "${results_args[@]}" tests/browser/
browser_rc=$runner_rc

count_vitest "$out/vitest.json" "$unit_rc" "ui: the unit tests"
passed=$results_passed failed=$results_failed skipped=$results_skipped
count_node_results "$out/browser.results" "$browser_rc" "ui: the browser tests"
passed=$((passed + results_passed)) failed=$((failed + results_failed)) skipped=$((skipped + results_skipped))
closing_line ui "$passed" "$failed" "$skipped"
# A failure counted fails the suite even when its runner ended with 0 (a
# file that exited before a test it had registered ended).
[ "$results_closed_failed" -eq 0 ] || status=1
exit $status
