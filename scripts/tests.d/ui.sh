#!/usr/bin/env bash
# The page's suites: type check, build, the engine feature check over the
# built files, the text catalogues against their tables, the unit tests
# (Vitest, jsdom) and the browser tests (Debian's Chromium, fake shell bridge).
# Exits non-zero when any of them fails.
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
step() {
  local name=$1; shift
  echo "-- ui: $name"
  if ! "$@"; then echo "ui: $name FAILED"; status=1; return 1; fi
}

step "type check" npx --no-install tsc --noEmit -p tsconfig.json && echo "ui: type check passed"
step "build" npx --no-install vite build --logLevel warn
step "feature check" node scripts/check-features.mjs dist
step "unit tests" npx --no-install vitest run --reporter=default --reporter=json --outputFile.json="$out/vitest.json"
# A browser file takes up to half a minute on two busy cores; one that has
# not ended in five (a page or browser that no longer answers) fails, and a
# file whose tests have ended is ended whatever it left open.
step "browser tests" node --test --test-timeout=$((5 * 60 * 1000)) --test-force-exit \
  --test-reporter=spec --test-reporter-destination=stdout \
  --test-reporter=tap --test-reporter-destination="$out/browser.tap" tests/browser/

passed=0 failed=0
if [ -f "$out/vitest.json" ]; then
  read -r p f < <(node -e 'const r=require(process.argv[1]);console.log(r.numPassedTests,r.numFailedTests)' "$out/vitest.json")
  passed=$((passed + p)) failed=$((failed + f))
fi
if [ -f "$out/browser.tap" ]; then
  p=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$out/browser.tap" | tail -1)
  f=$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$out/browser.tap" | tail -1)
  passed=$((passed + ${p:-0})) failed=$((failed + ${f:-0}))
fi
echo "ui: $passed passed, $failed failed"
exit $status
