// The audio device layer over PulseAudio: the sources (without the monitors
// of outputs) are the input endpoints, with ids "pulse:" + source name, which
// stay the same across listings as long as the source exists.
#pragma once

#include <memory>

#include "audio/audio_host.hpp"

namespace talvio {

std::unique_ptr<AudioHost> make_pulse_host();

// A PulseAudio error code as the layer's error.
AudioHostError pulse_error(int code);

}  // namespace talvio
