// The sound module's entry: the PulseAudio device layer and playback built
// into this module (core/src/audio/pulse_host.cpp, pulse_playback.cpp).
#include "audio/pulse_host.hpp"
#include "audio/sound_module.hpp"

extern "C" __attribute__((visibility("default"))) const talvio::SoundModule* talvio_sound_module() {
  static const talvio::SoundModule table{
      talvio::SoundModule::kVersion,
      &talvio::make_pulse_host,
      &talvio::make_pulse_output,
  };
  return &table;
}
