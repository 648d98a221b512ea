# Sourced by run-tests-inner.sh inside the test D-Bus session: starts a
# private gnome-keyring daemon whose "login" keyring is created and unlocked
# with a throw-away test password, so the credential-store tests run against
# a real Secret Service. The keyring files live below the test home only.
if command -v gnome-keyring-daemon >/dev/null 2>&1; then
  keyring_home="${TALVIO_TEST_HOME:-$(mktemp -d)}/keyring"
  mkdir -p "$keyring_home/home" "$keyring_home/data"
  # HOME and XDG_DATA_HOME only for the daemon: its keyring file goes to
  # $keyring_home/data/keyrings, nowhere near a real user's keyring.
  if keyring_out=$(printf '%s' "talvio-test-keyring" |
      HOME="$keyring_home/home" XDG_DATA_HOME="$keyring_home/data" \
        gnome-keyring-daemon --unlock --components=secrets 2>/dev/null); then
    [ -n "$keyring_out" ] && eval "export $keyring_out"
    # Wait until the daemon answers on the bus, then note its id for the
    # cleanup (it also ends with the session bus).
    keyring_pid=""
    for _ in $(seq 50); do
      keyring_pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
        awk '/uint32/ {print $2}')
      [ -n "$keyring_pid" ] && break
      # Only wait: a call to the service's name would have the bus start a
      # second daemon (without the unlocked keyring) while ours is still
      # coming up.
      sleep 0.1
    done
    export TALVIO_TEST_KEYRING=1
    if [ -n "$keyring_pid" ]; then cleanups+=("kill $keyring_pid 2>/dev/null"); fi
  else
    echo "keyring.sh: gnome-keyring-daemon did not start; credential-store tests are skipped" >&2
  fi
  unset keyring_out keyring_pid keyring_home
fi
