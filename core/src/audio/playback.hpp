// The audio layer for output: the system's default output device opened
// with its default configuration, and a playback queue on it that plays
// mono float clips one after another. Implemented over PulseAudio for real
// use (pulse_playback) and on a virtual clock for tests (fake_playback).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_clip.hpp"
#include "util/result.hpp"

namespace talvio {

// Clips play in the order appended, each converted from its own rate to the
// stream's, at normal speed and full volume. Safe to use from any thread.
// None of the calls waits on the sound server: a frozen server must not
// hold up a pause, a resume or a stop.
class PlaybackQueue {
 public:
  virtual ~PlaybackQueue() = default;
  // Returns at once; the clip plays after everything already queued.
  virtual void append(AudioClip clip) = 0;
  virtual void pause() = 0;
  virtual void play() = 0;
  // The clip playing stops at once and every queued clip is dropped;
  // returns when the output has let go of them.
  virtual void clear() = 0;
  // Clips not yet heard to their end (written to the device is not heard).
  // Clips lost with a failed output stay counted: they were never heard.
  virtual std::size_t pending() = 0;
  // Why the output was lost (the sound server went away, the stream was
  // killed); none while it works. A failed queue stays failed and plays
  // nothing; the next reading opens a new output.
  virtual std::optional<std::string> failure() { return std::nullopt; }
  // Calls `wake` once, on any thread, when nothing is pending any more or
  // the output failed (at once when that is already so). It may also come
  // early, so the caller checks again; `wake` must not call into the queue.
  // A queue that cannot tell never calls it and the caller polls.
  virtual void when_idle(std::function<void()> wake) { (void)wake; }
};

// An open output stream; closing it (destroying it) stops every sound.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual std::shared_ptr<PlaybackQueue> queue() = 0;
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // Opens the current default output device; blocks until it is open or
  // failed. The error is the layer's text.
  virtual Result<std::unique_ptr<OutputStream>, std::string> open_default_output() = 0;
};

// The output of this platform (PulseAudio).
std::shared_ptr<AudioOutput> default_audio_output();

}  // namespace talvio
