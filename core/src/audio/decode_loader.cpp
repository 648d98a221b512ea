// The decoding functions as the rest of the program reaches them: through
// the module, loaded on first use (see decode_module.hpp).
#include <mutex>
#include <string>

#include "audio/decode.hpp"
#include "audio/decode_module.hpp"
#include "util/own_module.hpp"

namespace talvio {
namespace {

struct Loaded {
  const DecodeModule* module = nullptr;
  std::string why;
};

Loaded load() {
  Loaded loaded;
  loaded.module = static_cast<const DecodeModule*>(
      load_own_module(kDecodeModuleFile, kDecodeModuleEntry, DecodeModule::kVersion, loaded.why));
  return loaded;
}

DecodeError unavailable(const std::string& why) {
  return DecodeError::unsupported("the decoding module could not be loaded: " + why);
}

}  // namespace

const DecodeModule* decode_module(std::string* why) {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = load(); });
  if (!loaded.module && why) *why = loaded.why;
  return loaded.module;
}

bool is_audio_file_name(const std::filesystem::path& path) {
  // Without the module the name passes, so that opening the file tells why
  // nothing can be decoded.
  const auto* module = decode_module();
  return module ? module->is_audio_file_name(path) : true;
}

Result<AudioClip, DecodeError> decode_audio_file(const std::filesystem::path& path) {
  std::string why;
  const auto* module = decode_module(&why);
  if (!module) return err(unavailable(why));
  return module->decode_audio_file(path);
}

Result<AudioClip, DecodeError> decode_audio_bytes(std::string_view bytes, std::string_view extension) {
  std::string why;
  const auto* module = decode_module(&why);
  if (!module) return err(unavailable(why));
  return module->decode_audio_bytes(bytes, extension);
}

Result<AudioClip, ProviderError> decode_wav_bytes(std::string_view bytes) {
  std::string why;
  const auto* module = decode_module(&why);
  if (!module) return err(ProviderError::bad_answer(unavailable(why).message()));
  return module->decode_wav_bytes(bytes);
}

}  // namespace talvio
