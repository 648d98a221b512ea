#!/usr/bin/env bash
# The page's suites: type check, build, the engine feature check over the
# built files, the import circles among its modules, the text catalogues
# against their tables, the unit tests (Vitest, jsdom) and the browser tests
# (Debian's Chromium, fake shell bridge).
# Exits non-zero when any of them fails; closes with "ui: P passed, F failed",
# the unit and browser tests together (scripts/test-results.sh).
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
step() {
  local name=$1; shift
  echo "-- ui: $name"
  "$@"
  step_rc=$?
  if [ $step_rc -ne 0 ]; then echo "ui: $name FAILED"; status=1; return 1; fi
}

step "type check" npx --no-install tsc --noEmit -p tsconfig.json && echo "ui: type check passed"
step "build" npx --no-install vite build --logLevel warn
step "feature check" node scripts/check-features.mjs dist
step "import circles" node scripts/import-cycles.mjs src
rm -f "$out/vitest.json"
step "unit tests" npx --no-install vitest run --reporter=default --reporter=json --outputFile.json="$out/vitest.json"
unit_rc=$step_rc
# A browser file takes up to half a minute on two busy cores; one that has
# not ended in five (a page or browser that no longer answers) fails, and a
# file whose tests have ended is ended whatever it left open. That end comes
# before a file reporter has written all it holds, so the browser tests are
# counted from the lines scripts/test-results.mjs writes as each test ends.
node_results_args "$out/browser.results"
export TALVIO_TEST_RESULTS=$out/browser.results
step "browser tests" node --test --test-timeout=$((5 * 60 * 1000)) --test-force-exit \
  --test-reporter=spec --test-reporter-destination=stdout "${results_args[@]}" tests/browser/
browser_rc=$step_rc

count_vitest "$out/vitest.json" "$unit_rc" "ui: the unit tests"
passed=$results_passed failed=$results_failed skipped=$results_skipped
count_node_results "$out/browser.results" "$browser_rc" "ui: the browser tests"
passed=$((passed + results_passed)) failed=$((failed + results_failed)) skipped=$((skipped + results_skipped))
closing_line ui "$passed" "$failed" "$skipped"
exit $status
