// The sound layer as the rest of the program reaches it: through the sound
// module, loaded on first use (see sound_module.hpp). Without the module
// every operation fails with the reason, as a missing sound server would.
#include <mutex>
#include <string>

#include "audio/pulse_host.hpp"
#include "audio/sound_module.hpp"
#include "util/own_module.hpp"

namespace talvio {
namespace {

std::string unavailable_text(const std::string& why) { return "the sound module could not be loaded: " + why; }

class UnavailableHost final : public AudioHost {
 public:
  explicit UnavailableHost(std::string why) : why_(std::move(why)) {}
  Result<std::vector<std::shared_ptr<AudioDevice>>, AudioHostError> devices() override {
    return err(AudioHostError{AudioHostError::Kind::HostNotAvailable, unavailable_text(why_)});
  }
  std::shared_ptr<AudioDevice> default_input_device() override { return nullptr; }

 private:
  std::string why_;
};

class UnavailableOutput final : public AudioOutput {
 public:
  explicit UnavailableOutput(std::string why) : why_(std::move(why)) {}
  Result<std::unique_ptr<OutputStream>, std::string> open_default_output() override {
    return err(unavailable_text(why_));
  }

 private:
  std::string why_;
};

}  // namespace

const SoundModule* sound_module(std::string* why) {
  return own_module<SoundModule>(kSoundModuleFile, kSoundModuleEntry, why);
}

std::unique_ptr<AudioHost> make_pulse_host() {
  std::string why;
  const auto* module = sound_module(&why);
  if (!module) return std::make_unique<UnavailableHost>(why);
  return module->make_host();
}

std::shared_ptr<AudioOutput> make_pulse_output() {
  std::string why;
  const auto* module = sound_module(&why);
  if (!module) return std::make_shared<UnavailableOutput>(why);
  return module->make_output();
}

// Made on first use, so that a start that records and plays nothing loads
// no sound library. Never destroyed: the capture and playback threads use
// them until the process is gone, and an exit() from inside a library (the
// display connection lost) runs the destructors of statics made after its
// handlers were registered while those threads still run.
AudioHost& default_audio_host() {
  static AudioHost* const host = make_pulse_host().release();
  return *host;
}

std::shared_ptr<AudioOutput> default_audio_output() {
  static const auto* const output = new std::shared_ptr<AudioOutput>(make_pulse_output());
  return *output;
}

}  // namespace talvio
