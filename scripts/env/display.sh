# Sourced by run-tests-inner.sh: an X server of the test session's own
# (Xvfb, no window manager, no tray host), for the desktop app's
# end-to-end tests. Exports DISPLAY. An already set DISPLAY is replaced, so
# the tests never draw on, or grab keys of, a real desktop.
#
# The server picks its own free display number (-displayfd) and names it
# once it takes connections: a number chosen here by looking for free ones
# could be taken at the same moment by another session on the machine, whose
# server would then serve this session too, and go with that session's end.
# It never resets (-noreset): by default it does when its last client leaves,
# and a client that connects in that moment, such as the program a relaunch
# started as the old one ended, has its connection cut and finds no display.

if command -v Xvfb >/dev/null 2>&1; then
  talvio_display_file=$(mktemp)
  Xvfb -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 3>"$talvio_display_file" &
  talvio_xvfb_pid=$!
  cleanups+=("kill $talvio_xvfb_pid")
  talvio_display=
  # A busy machine can take seconds to start it.
  for _ in $(seq 1 600); do
    if grep -q '^[0-9][0-9]*$' "$talvio_display_file"; then talvio_display=$(head -n1 "$talvio_display_file"); break; fi
    kill -0 "$talvio_xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  rm -f "$talvio_display_file"
  if [ -n "$talvio_display" ]; then
    export DISPLAY=":$talvio_display"
    export TALVIO_TEST_DISPLAY=1
  else
    echo "display.sh: the X server (Xvfb) did not start" >&2
  fi
else
  echo "display.sh: Xvfb is not installed; the end-to-end tests will be skipped" >&2
fi
