#!/usr/bin/env bash
# Runs the credential-store test program twice in private D-Bus sessions of
# its own: first with a keyring created and unlocked with one password (it
# stores entries), then with the same keyring and a wrong password, so the
# "login" collection stays locked (it checks every operation fails).
# Usage: locked_keyring.sh <test program>
set -euo pipefail
program=$1
dir=$(mktemp -d /tmp/talvio-locked.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/home" "$dir/data" "$dir/xdg"
chmod 700 "$dir/xdg"
export HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/xdg"
unset DISPLAY WAYLAND_DISPLAY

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
