# shellcheck shell=bash disable=SC2034  # the results_* variables are for the caller
# Sourced by the suite scripts: counts what their test runners report, for
# the closing line each prints ("NAME: P passed, F failed"). A step of the
# suite that failed on its own (a type check, a build; a runner that failed
# without a failed test of its own: it died, it found no test file, it could
# not write its report) counts as one failed and is named at the end of the
# line, "(1 step failed: build)": a failed run never closes with "0 failed".

talvio_results_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The `node --test` arguments that add scripts/test-results.mjs, writing to
# the file in $1 (emptied here), and scripts/test-file-ends.mjs, which tells
# it the files that ran to their end. They need the file's name in their
# environment:
#   node_results_args FILE; TALVIO_TEST_RESULTS=FILE node --test "${results_args[@]}" ...
node_results_args() {
  : >"$1"
  results_args=(--import="$talvio_results_dir/test-file-ends.mjs"
    --test-reporter="$talvio_results_dir/test-results.mjs" --test-reporter-destination=stdout)
}

# count_node_results FILE RC WHAT: sets results_passed, results_failed and
# results_skipped from the lines of scripts/test-results.mjs in FILE, the
# run having ended with exit RC; WHAT names the run in the note.
count_node_results() {
  local file=$1 rc=$2 what=$3
  results_passed=0 results_failed=0 results_skipped=0
  if [ -f "$file" ]; then
    read -r results_passed results_failed results_skipped < <(awk -F'\t' '
      { n[$1]++ } END { print n["pass"] + 0, n["fail"] + 0, n["skip"] + n["todo"] + 0 }' "$file")
  fi
  count_run_failure "$rc" "$what"
}

# count_vitest FILE RC WHAT: the same from Vitest's JSON report. A test file
# that failed without a failed test (it did not load, a hook failed) counts
# as one failed.
count_vitest() {
  local file=$1 rc=$2 what=$3
  results_passed=0 results_failed=0 results_skipped=0
  if [ -s "$file" ]; then
    read -r results_passed results_failed results_skipped < <(node -e '
      const r = require(process.argv[1]);
      const files = (r.testResults || []).filter((f) =>
        f.status === "failed" && !(f.assertionResults || []).some((a) => a.status === "failed")).length;
      console.log(r.numPassedTests || 0, (r.numFailedTests || 0) + files,
                  (r.numPendingTests || 0) + (r.numTodoTests || 0));' "$file" || echo "0 0 0")
  elif [ "$rc" -eq 0 ]; then
    # It passed, but what it ran is not known: its tests are not counted.
    failed_step "${what##*: } left no report"
    echo "$what ended with exit 0 without its report: counted as one failed"
  fi
  count_run_failure "$rc" "$what"
}

# count_ctest XML JUNIT RC WHAT: the same for a ctest run made with
# GTEST_OUTPUT=xml:XML/ and --output-junit JUNIT (see scripts/ctest-results.mjs).
# ctest_results_args XML JUNIT sets results_env and results_args for it.
ctest_results_args() {
  rm -rf "$1" "$2"
  mkdir -p "$1"
  results_env=(env "GTEST_OUTPUT=xml:$1/")
  results_args=(--output-junit "$2")
}
count_ctest() {
  local xml=$1 junit=$2 rc=$3 what=$4
  results_passed=0 results_failed=0 results_skipped=0
  read -r results_passed results_failed results_skipped < <(
    node "$talvio_results_dir/ctest-results.mjs" "$xml" "$junit" || echo "0 0 0")
  count_run_failure "$rc" "$what"
}

# The steps that failed since the last closing line, by name.
results_failed_steps=()
failed_step() {  # name
  results_failed_steps+=("$1")
}

# WHAT is "SUITE: the run"; the step is named without the suite.
count_run_failure() {  # rc, what
  if [ "$1" -ne 0 ] && [ "$results_failed" -eq 0 ]; then
    failed_step "${2##*: } ended with exit $1"
    echo "$2 ended with exit $1 without a failed test: counted as one failed"
  fi
}

# The names of the failed tests in FILE (of scripts/test-results.mjs), one a line.
node_results_failures() {
  [ -f "$1" ] || return 0
  sed -n 's/^fail\t//p' "$1"
}

# Prints the closing line, and adds it to the file named by
# TALVIO_CLOSING_LINES when that is set (run-tests-inner.sh repeats them all
# at its end). FAILED counts the failed tests; the failed steps are added to
# it and named after it, and the sum is left in results_closed_failed (a
# suite fails when it is not 0). Those steps are then done with: a script
# that closes several runs names each run's own.
closing_line() {  # name, passed, failed, skipped
  local steps=${#results_failed_steps[@]}
  results_closed_failed=$(($3 + steps))
  local line="$1: $2 passed, $results_closed_failed failed"
  [ "${4:-0}" -eq 0 ] || line+=", $4 skipped"
  if ((steps > 0)); then
    local names
    names=$(printf ', %s' "${results_failed_steps[@]}")
    line+=" ($steps step$( ((steps == 1)) || echo s) failed: ${names#, })"
  fi
  results_failed_steps=()
  echo "$line"
  if [ -n "${TALVIO_CLOSING_LINES:-}" ]; then echo "$line" >>"$TALVIO_CLOSING_LINES"; fi
}
