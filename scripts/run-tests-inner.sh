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
ctest --test-dir "$TALVIO_BUILD_DIR" --output-on-failure -j "$(nproc)" || status=1

# Further suites (end-to-end tests), one script each.
for suite in scripts/tests.d/*.sh; do
  [ -f "$suite" ] || continue
  name=$(basename "$suite" .sh)
  case "$beside" in *" $name "*) continue ;; esac
  echo "== $name"
  bash "$suite" || status=1
done

for name in $(printf '%s\n' "${!pids[@]}" | sort); do
  rc=0
  wait "${pids[$name]}" || rc=$?
  echo "== $name (ran beside the suites above; exit $rc)"
  cat "${logs[$name]}"
  [ "$rc" -eq 0 ] || status=1
done
pids=()

if [ $status -eq 0 ]; then echo "all test suites passed"; else echo "some test suites FAILED"; fi
exit $status
