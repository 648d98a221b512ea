# Sourced by run-tests-inner.sh: a PulseAudio daemon of the test session's
# own, so that the capture tests record through the real audio layer.
#
# Devices:
#   speaker   null sink, the default output (48 kHz stereo)
#   mic_feed  null sink (16 kHz mono) whose monitor feeds...
#   mic       ...the default source "TestMic" (id "pulse:mic")
#   tone      a 440 Hz sine source (id "pulse:tone")
#
# To make the default microphone hear speech in an end-to-end test:
#   paplay --device=mic_feed "$TALVIO_TEST_SPEECH_WAV"
# (any WAV works; espeak-ng -w file.wav "text" makes one).
#
# To restart the daemon (same configuration and socket) after killing it:
#   "$TALVIO_PA_DIR/start.sh"; its pid is then in "$TALVIO_PA_DIR/pid"
# (TALVIO_PA_PID stays the first daemon's).
#
# Exports PULSE_SERVER, TALVIO_PA_PID, TALVIO_PA_DIR, TALVIO_TEST_PULSE=1, TALVIO_TEST_SPEECH_WAV (espeak-ng
# speech) and TALVIO_TEST_TONE_WAV (2 s of 440 Hz at half scale).

if command -v pulseaudio >/dev/null 2>&1; then
  TALVIO_PA_DIR=$(mktemp -d /tmp/talvio-pulse.XXXXXX)
  mkdir -p "$TALVIO_PA_DIR/xdg" && chmod 700 "$TALVIO_PA_DIR/xdg"
  cat > "$TALVIO_PA_DIR/test.pa" <<PA
load-module module-native-protocol-unix socket=$TALVIO_PA_DIR/xdg/native auth-anonymous=1
load-module module-null-sink sink_name=speaker rate=48000 channels=2 sink_properties=device.description=TestSpeaker
load-module module-null-sink sink_name=mic_feed rate=16000 channels=1
load-module module-remap-source source_name=mic master=mic_feed.monitor source_properties=device.description=TestMic
load-module module-sine-source source_name=tone rate=48000 frequency=440
set-default-sink speaker
set-default-source mic
PA
  export PULSE_SERVER="unix:$TALVIO_PA_DIR/xdg/native"
  # The start as a script of its own, so that a test can restart the daemon
  # with the same configuration and socket after killing it. It writes the
  # daemon's pid to $TALVIO_PA_DIR/pid and waits until the daemon answers.
  cat > "$TALVIO_PA_DIR/start.sh" <<START
#!/usr/bin/env bash
cd "$TALVIO_PA_DIR"
XDG_RUNTIME_DIR="$TALVIO_PA_DIR/xdg" HOME="$TALVIO_PA_DIR" setsid pulseaudio --daemonize=no -n \\
  -F "$TALVIO_PA_DIR/test.pa" --exit-idle-time=-1 --disallow-exit --use-pid-file=no \\
  --log-target="file:$TALVIO_PA_DIR/pulse.log" </dev/null >/dev/null 2>&1 &
echo \$! > "$TALVIO_PA_DIR/pid"
for _ in \$(seq 600); do PULSE_SERVER="$PULSE_SERVER" pactl info >/dev/null 2>&1 && exit 0; sleep 0.05; done
exit 1
START
  chmod +x "$TALVIO_PA_DIR/start.sh"
  export TALVIO_PA_DIR
  "$TALVIO_PA_DIR/start.sh"
  TALVIO_PA_PID=$(cat "$TALVIO_PA_DIR/pid")
  export TALVIO_PA_PID  # the footprint bench reads the server's CPU time
  # Set even when the daemon failed, so that the capture tests fail loudly
  # instead of skipping.
  export TALVIO_TEST_PULSE=1
  if pactl info >/dev/null 2>&1; then
    if command -v sox >/dev/null 2>&1; then
      sox -n -r 16000 -b 16 -c 1 "$TALVIO_PA_DIR/tone.wav" synth 2 sine 440 vol 0.5 \
        >/dev/null 2>&1 && export TALVIO_TEST_TONE_WAV="$TALVIO_PA_DIR/tone.wav"
    fi
    if command -v espeak-ng >/dev/null 2>&1; then
      espeak-ng -w "$TALVIO_PA_DIR/speech.wav" "hello from the test, this is a recording check" \
        >/dev/null 2>&1 && export TALVIO_TEST_SPEECH_WAV="$TALVIO_PA_DIR/speech.wav"
    fi
  else
    echo "pulse.sh: the test PulseAudio daemon did not start (see $TALVIO_PA_DIR/pulse.log)" >&2
  fi
  # The daemon running at the end (a test may have restarted it), let go
  # of a stop a failed test left.
  cleanups+=("pa=\$(cat '$TALVIO_PA_DIR/pid' 2>/dev/null); if [ -n \"\$pa\" ]; then kill -CONT \$pa 2>/dev/null; kill \$pa 2>/dev/null; for _ in \$(seq 100); do kill -0 \$pa 2>/dev/null || break; sleep 0.05; done; fi; rm -rf '$TALVIO_PA_DIR'")
else
  echo "pulse.sh: pulseaudio is not installed; the real capture tests will fail" >&2
  export TALVIO_TEST_PULSE=1
fi
