#!/usr/bin/env bash
# The test scripts' own checks (tests/scripts/): the counting behind the
# suites' closing lines, the floors check. Needs nothing but node and bash.
set -uo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=scripts/test-results.sh
source scripts/test-results.sh
results=$(mktemp)
trap 'rm -f "$results" "$results.ended"' EXIT
node_results_args "$results"
TALVIO_TEST_RESULTS=$results node --test --test-timeout=$((5 * 60 * 1000)) \
  --test-reporter=spec --test-reporter-destination=stdout "${results_args[@]}" tests/scripts/*.test.mjs
rc=$?
count_node_results "$results" "$rc" "scripts: the run"
closing_line scripts "$results_passed" "$results_failed" "$results_skipped"
# A failure counted fails the suite even when the runner ended with 0 (a
# file that exited before a test it had registered ended).
[ "$rc" -ne 0 ] || [ "$results_closed_failed" -eq 0 ] || rc=1
exit $rc
