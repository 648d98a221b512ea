// The decoding functions as the rest of the program reaches them: through
// the module, loaded on first use (see decode_module.hpp).
#include <mutex>
#include <string>

#include "audio/decode.hpp"
#include "audio/decode_module.hpp"
#include "util/own_module.hpp"

namespace talvio {
namespace {

DecodeError unavailable(const std::string& why) {
  return DecodeError::unsupported("the decoding module could not be loaded: " + why);
}

}  // namespace

const DecodeModule* decode_module(std::string* why) {
  return own_module<DecodeModule>(kDecodeModuleFile, kDecodeModuleEntry, why);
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
