#!/usr/bin/env bash
# The body of run-bench.sh, already inside the D-Bus session.
set -uo pipefail
cd "$(dirname "$0")/.."
TEST_HOME=$(mktemp -d /tmp/talvio-bench.XXXXXX)
export TALVIO_TEST_HOME=$TEST_HOME
export XDG_RUNTIME_DIR=$TEST_HOME/xdg
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
cleanups=()
on_exit() {
  for ((i=${#cleanups[@]}-1; i>=0; i--)); do eval "${cleanups[i]}" || true; done
  rm -rf "$TEST_HOME"
}
trap on_exit EXIT
for env in scripts/env/*.sh; do
  # shellcheck source=/dev/null
  source "$env"
done
node bench/app/footprint.mjs
