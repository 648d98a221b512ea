// The decoding functions live in a module of their own (libtalvio-decode.so)
// with the decoding libraries it needs, loaded the first time something is
// decoded: those libraries and theirs are about a hundred, and a start that
// never opens a file should not pay for mapping them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "audio/audio_clip.hpp"
#include "audio/decode.hpp"
#include "audio/decode_error.hpp"
#include "providers/provider_error.hpp"
#include "util/result.hpp"

namespace talvio {

// The module's one exported symbol gives this table. Both sides are built
// from the same sources by the same compiler, so C++ types cross as they are.
struct DecodeModule {
  static constexpr int kVersion = 3;
  int version = kVersion;
  bool (*is_audio_file_name)(const std::filesystem::path&) = nullptr;
  Result<AudioClip, DecodeError> (*decode_audio_file)(const std::filesystem::path&) = nullptr;
  Result<AudioClip, DecodeError> (*decode_audio_bytes)(std::string_view, std::string_view) = nullptr;
  Result<FileRecording, DecodeError> (*decode_file_to_recording)(const std::filesystem::path&, double) = nullptr;
  Result<AudioClip, ProviderError> (*decode_wav_bytes)(std::string_view, const AnswerLimit&) = nullptr;
  std::uint64_t (*decoder_filter_tables_built)() = nullptr;
};

inline constexpr const char* kDecodeModuleFile = "libtalvio-decode.so";
inline constexpr const char* kDecodeModuleEntry = "talvio_decode_module";

// The loaded module, or nullptr with `why` set when it cannot be loaded.
// Loads once; later calls give the same answer.
const DecodeModule* decode_module(std::string* why = nullptr);

}  // namespace talvio
