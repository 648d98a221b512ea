#!/usr/bin/env bash
# Runs steps of the credential-store test program in private D-Bus sessions
# of their own, each with a gnome-keyring daemon over one keyring:
#   store  - the keyring created and unlocked with its password; stores entries;
#   locked - the same keyring with a wrong password, so the "login"
#            collection stays locked; checks every operation fails;
#   kept   - unlocked again; the program keeps its connection while the
#            daemon is killed and started anew, and while the collection is
#            locked under it (the step runs both with keyring_daemon below);
#   bus    - on a session bus of the script's own at a fixed address: the
#            bus daemon is killed (-9) under the program's kept connection
#            and started again at the same address with a new keyring daemon
#            ("bus-down", "bus-up" below).
# Usage: keyring_sessions.sh <test program>
set -euo pipefail
program=$1

# With "restart" or "lock" after the program (called by the "kept" step from
# inside its session, with the session's folders): ends the session's daemon
# and starts a new one unlocked with the password, or locks the "login"
# collection.
secrets_pid() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null | awk '/uint32/ {print $2}'
}
if [ "${2:-}" = "restart" ]; then
  pid=$(secrets_pid)
  [ -n "$pid" ] || { echo "no keyring daemon to restart" >&2; exit 1; }
  kill "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  printf "%s" "$TALVIO_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  for _ in $(seq 50); do [ -n "$(secrets_pid)" ] && exit 0; sleep 0.1; done
  echo "the new keyring daemon did not come up" >&2
  exit 1
fi
# The bus of the "bus" step: its daemon's id is in $TALVIO_BUS_DIR/pid.
start_bus() {
  rm -f "$TALVIO_BUS_DIR/socket"
  dbus-daemon --session --address="unix:path=$TALVIO_BUS_DIR/socket" --fork --print-pid=3 3>"$TALVIO_BUS_DIR/pid"
  printf "%s" "$TALVIO_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  for _ in $(seq 100); do [ -n "$(secrets_pid)" ] && return 0; sleep 0.1; done
  echo "the keyring daemon did not come up on the new bus" >&2
  return 1
}
if [ "${2:-}" = "bus-down" ]; then
  keyring=$(secrets_pid)
  bus=$(cat "$TALVIO_BUS_DIR/pid")
  kill -9 "$bus"
  while kill -0 "$bus" 2>/dev/null; do sleep 0.05; done
  if [ -n "$keyring" ]; then
    kill "$keyring" 2>/dev/null || true
    while kill -0 "$keyring" 2>/dev/null; do sleep 0.05; done
  fi
  exit 0
fi
if [ "${2:-}" = "bus-up" ]; then
  start_bus
  exit $?
fi
if [ "${2:-}" = "lock" ]; then
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
  exit 0
fi

dir=$(mktemp -d /tmp/talvio-locked.XXXXXX)
trap '[ -f "$dir/bus/pid" ] && kill "$(cat "$dir/bus/pid")" 2>/dev/null; rm -rf "$dir"' EXIT
mkdir -p "$dir/home" "$dir/data" "$dir/xdg"
chmod 700 "$dir/xdg"
export HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/xdg"
unset DISPLAY WAYLAND_DISPLAY
export TALVIO_KEYRING_SCRIPT=$0 TALVIO_KEYRING_PASSWORD=right

session() {  # password, step
  dbus-run-session -- bash -c '
    printf "%s" "$1" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    TALVIO_KEYRING_CHILD=$2 "$3" --gtest_filter="KeyringChild.*" --gtest_brief=1' _ "$1" "$2" "$program" 2>&1 |
    grep -v "fd limit" || true
}

out=$(session right store)
echo "$out"
echo "$out" | grep -q "PASSED  \] 1 test" || { echo "storing in the unlocked keyring failed"; exit 1; }
out=$(session wrong locked)
echo "$out"
echo "$out" | grep -q "PASSED  \] 1 test" || { echo "the locked keyring was not reported"; exit 1; }
out=$(session right kept)
echo "$out"
echo "$out" | grep -q "PASSED  \] 1 test" || { echo "the kept connection did not come back or hid a lock"; exit 1; }

# The "bus" step on a bus of our own, so that it can be killed and started
# again at the same address.
export TALVIO_BUS_DIR="$dir/bus"
mkdir -p "$TALVIO_BUS_DIR"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$TALVIO_BUS_DIR/socket"
start_bus
set +e
out=$(TALVIO_KEYRING_CHILD=bus "$program" --gtest_filter="KeyringChild.*" --gtest_brief=1 2>&1)
code=$?
set -e
kill "$(secrets_pid)" 2>/dev/null || true
kill "$(cat "$TALVIO_BUS_DIR/pid")" 2>/dev/null || true
echo "$out" | grep -v "fd limit" || true
[ "$code" -eq 0 ] || { echo "losing the session bus ended the program or the store did not come back (exit $code)"; exit 1; }
echo "$out" | grep -q "PASSED  \] 1 test" || { echo "the store did not come back with the bus"; exit 1; }
