# Sourced by run-tests-inner.sh: an X server of the test session's own
# (Xvfb, no window manager, no tray host), for the desktop app's
# end-to-end tests. Exports DISPLAY. An already set DISPLAY is replaced, so
# the tests never draw on, or grab keys of, a real desktop.

if command -v Xvfb >/dev/null 2>&1; then
  talvio_display=
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then talvio_display=$n; break; fi
  done
  if [ -n "$talvio_display" ]; then
    Xvfb ":$talvio_display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    talvio_xvfb_pid=$!
    cleanups+=("kill $talvio_xvfb_pid")
    for _ in $(seq 1 100); do
      [ -e "/tmp/.X11-unix/X$talvio_display" ] && break
      sleep 0.05
    done
    export DISPLAY=":$talvio_display"
    export TALVIO_TEST_DISPLAY=1
  else
    echo "display.sh: no free display number" >&2
  fi
else
  echo "display.sh: Xvfb is not installed; the end-to-end tests will be skipped" >&2
fi
