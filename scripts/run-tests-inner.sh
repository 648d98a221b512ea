#!/usr/bin/env bash
# The body of run-tests.sh, already inside the D-Bus session.
#
# The suites that need neither the sound server nor the display (the
# ThreadSanitizer build and its suites, the page's suites) run beside the
# others from the start, at a lower priority: they fill the time that the
# C++ and end-to-end suites spend waiting for their programs, which on a
# machine of two cores is most of it. Their output is printed once each has
# ended, under its own heading.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# shellcheck source=scripts/test-session.sh
source scripts/test-session.sh test

# Each suite's closing line ("NAME: P passed, F failed") is repeated at the
# end (scripts/test-results.sh).
export TALVIO_CLOSING_LINES=$TALVIO_TEST_HOME/closing-lines
: >"$TALVIO_CLOSING_LINES"
declare -A ended=()

beside=" asan tsan ui "
declare -A pids=() logs=()
stop_beside() {
  for name in "${!pids[@]}"; do kill -- "-${pids[$name]}" 2>/dev/null; done
}
cleanups+=("stop_beside")
for suite in scripts/tests.d/*.sh; do
  name=$(basename "$suite" .sh)
  case "$beside" in *" $name "*) ;; *) continue ;; esac
  logs[$name]=$TALVIO_TEST_HOME/$name.log
  # A process group of its own, so that an interrupted run ends it whole.
  setsid nice -n 10 bash "$suite" >"${logs[$name]}" 2>&1 &
  pids[$name]=$!
  echo "== $name: runs beside the suites below"
done

status=0
echo "== C++ suites (ctest)"
# ctest's own closing line counts programs; the line after it counts their
# test cases.
# shellcheck source=scripts/test-results.sh
source scripts/test-results.sh
ctest_results_args "$TALVIO_TEST_HOME/cxx-xml" "$TALVIO_TEST_HOME/cxx-ctest.xml"
rc=0
"${results_env[@]}" ctest --test-dir "$TALVIO_BUILD_DIR" --output-on-failure -j "$(nproc)" "${results_args[@]}" || rc=$?
count_ctest "$TALVIO_TEST_HOME/cxx-xml" "$TALVIO_TEST_HOME/cxx-ctest.xml" "$rc" "C++ suites: ctest"
closing_line "C++ suites" "$results_passed" "$results_failed" "$results_skipped"
[ "$rc" -eq 0 ] || status=1

# Further suites (end-to-end tests), one script each.
for suite in scripts/tests.d/*.sh; do
  [ -f "$suite" ] || continue
  name=$(basename "$suite" .sh)
  case "$beside" in *" $name "*) continue ;; esac
  echo "== $name"
  rc=0
  bash "$suite" || rc=$?
  ended[$name]=$rc
  [ "$rc" -eq 0 ] || status=1
done

for name in $(printf '%s\n' "${!pids[@]}" | sort); do
  rc=0
  wait "${pids[$name]}" || rc=$?
  echo "== $name (ran beside the suites above; exit $rc)"
  cat "${logs[$name]}"
  ended[$name]=$rc
  [ "$rc" -eq 0 ] || status=1
done
pids=()

echo "== closing lines"
grep "^C++ suites: " "$TALVIO_CLOSING_LINES"
for name in $(printf '%s\n' "${!ended[@]}" | sort); do
  grep "^$name: " "$TALVIO_CLOSING_LINES" ||
    echo "$name: ended with exit ${ended[$name]} before its closing line"
done

if [ $status -eq 0 ]; then echo "all test suites passed"; else echo "some test suites FAILED"; fi
exit $status
