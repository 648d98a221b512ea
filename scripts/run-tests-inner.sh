#!/usr/bin/env bash
# The body of run-tests.sh, already inside the D-Bus session.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# shellcheck source=scripts/test-session.sh
source scripts/test-session.sh test

status=0
echo "== C++ suites (ctest)"
ctest --test-dir "$TALVIO_BUILD_DIR" --output-on-failure -j "$(nproc)" || status=1

# Further suites (page tests, end-to-end tests), one script each.
for suite in scripts/tests.d/*.sh; do
  [ -f "$suite" ] || continue
  echo "== $(basename "$suite" .sh)"
  bash "$suite" || status=1
done

if [ $status -eq 0 ]; then echo "all test suites passed"; else echo "some test suites FAILED"; fi
exit $status
