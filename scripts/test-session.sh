# Sourced by the bodies of run-tests.sh and run-bench.sh, already inside
# their D-Bus session: a home of its own for this run (TALVIO_TEST_HOME,
# XDG_RUNTIME_DIR), then every service of scripts/env/ started. Each env
# script starts one service, exports what clients need and may append a
# shell command to `cleanups`; they run in reverse order at exit, and the
# home is removed. $1 names the run (the home's prefix).
TEST_HOME=$(mktemp -d "/tmp/talvio-${1:-test}.XXXXXX")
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
  [ -f "$env" ] || continue
  # shellcheck source=/dev/null
  source "$env"
done
