// Sound input and output over PulseAudio live in a module of their own
// (libtalvio-sound.so) with libpulse and its libraries, loaded the first
// time a device is listed, a recording starts or something is played.
#pragma once

#include <memory>
#include <string>

#include "audio/audio_host.hpp"
#include "audio/playback.hpp"

namespace talvio {

// The module's one exported symbol gives this table.
struct SoundModule {
  static constexpr int kVersion = 2;
  int version = kVersion;
  std::unique_ptr<AudioHost> (*make_host)() = nullptr;
  std::shared_ptr<AudioOutput> (*make_output)() = nullptr;
};

inline constexpr const char* kSoundModuleFile = "libtalvio-sound.so";
inline constexpr const char* kSoundModuleEntry = "talvio_sound_module";

// The loaded module, or nullptr with `why` set when it cannot be loaded.
// Loads once; later calls give the same answer.
const SoundModule* sound_module(std::string* why = nullptr);

}  // namespace talvio
