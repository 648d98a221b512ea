#!/usr/bin/env bash
# The body of run-tests.sh, already inside the D-Bus session.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

TEST_HOME=$(mktemp -d /tmp/talvio-test.XXXXXX)
export TALVIO_TEST_HOME=$TEST_HOME
export XDG_RUNTIME_DIR=$TEST_HOME/xdg
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

cleanups=()
on_exit() {
  for ((i=${#cleanups[@]}-1; i>=0; i--)); do eval "${cleanups[i]}" || true; done
  rm -rf "$TEST_HOME"
}
trap on_exit EXIT

# Each env script starts one service, exports what clients need and may
# append a shell command to `cleanups`.
for env in scripts/env/*.sh; do
  [ -f "$env" ] || continue
  # shellcheck source=/dev/null
  source "$env"
done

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
