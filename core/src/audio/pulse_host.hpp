// The audio device layer over PulseAudio: the sources (without the monitors
// of outputs) are the input endpoints, with ids "pulse:" + source name, which
// stay the same across listings as long as the source exists.
//
// Both live in the sound module (libtalvio-sound.so, with libpulse and its
// libraries), loaded on first use: make_pulse_host and
// default_audio_output load it; when it cannot be loaded, every operation
// fails with the reason.
#pragma once

#include <memory>

#include "audio/audio_host.hpp"
#include "audio/playback.hpp"

namespace talvio {

std::unique_ptr<AudioHost> make_pulse_host();

// The playback output over PulseAudio, a new one each call (the program
// uses the one of default_audio_output).
std::shared_ptr<AudioOutput> make_pulse_output();

// A PulseAudio error code as the layer's error.
AudioHostError pulse_error(int code);

}  // namespace talvio
