// The decoding functions as the rest of the program reaches them: through
// the module, loaded on first use (see decode_module.hpp).
#include <mutex>
#include <string>

#include "audio/decode.hpp"
#include "audio/decode_module.hpp"
#include "audio/split.hpp"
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

Result<FileRecording, DecodeError> decode_file_to_recording(const std::filesystem::path& path, double max_seconds) {
  std::string why;
  const auto* module = decode_module(&why);
  if (!module) return err(unavailable(why));
  return module->decode_file_to_recording(path, max_seconds);
}

std::uint64_t decoder_filter_tables_built() {
  const auto* module = decode_module();
  return module ? module->decoder_filter_tables_built() : 0;
}

namespace {

// The plain WAV the speech services answer (16-bit mono PCM with its data
// chunk's size set, at a rate the answer is kept at), read by our own
// reader: no format probing and no decoding libraries on the way to the
// first sound. None for anything else; a higher rate goes through the
// decoder, which converts it while it reads.
std::optional<AudioClip> plain_speech_wav(std::string_view bytes, std::uint32_t highest_rate) {
  auto clip = read_wav(bytes);
  if (!clip || clip->rate < MIN_AUDIO_SAMPLE_RATE || clip->rate > highest_rate) return std::nullopt;
  // A data size of 0 with sound behind it is a streamed file whose length
  // was not known: the decoder reads such files to their end.
  if (clip->samples.empty() && bytes.size() > 44) return std::nullopt;
  return clip;
}

}  // namespace

Result<AudioClip, ProviderError> decode_wav_bytes(std::string_view bytes, const AnswerLimit& limit) {
  if (auto clip = plain_speech_wav(bytes, limit.highest_rate)) {
    if (clip->samples.empty()) return err(ProviderError::no_answer());
    return std::move(*clip);
  }
  std::string why;
  const auto* module = decode_module(&why);
  if (!module) return err(ProviderError::bad_answer(unavailable(why).message()));
  return module->decode_wav_bytes(bytes, limit);
}

}  // namespace talvio
