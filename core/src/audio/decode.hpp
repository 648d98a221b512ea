// Decoding audio files (and audio bytes) to mono float sound. The container
// and every codec but Opus go through FFmpeg; Opus always through libopus,
// one mono 48 kHz decoder per file. The file is read through a small buffer,
// never loaded whole.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "audio/audio_clip.hpp"
#include "audio/decode_error.hpp"
#include "providers/provider_error.hpp"
#include "util/result.hpp"

namespace talvio {

inline constexpr std::array<std::string_view, 13> AUDIO_FILE_EXTENSIONS = {
    "wav", "wave", "aif", "aiff", "flac", "mp3", "m4a", "mp4", "aac", "ogg", "oga", "opus", "webm"};

// True when the file name's extension (after its last dot, not a leading
// one) is one of AUDIO_FILE_EXTENSIONS, ignoring ASCII case.
bool is_audio_file_name(const std::filesystem::path& path);

// Decodes a file, with its extension as the format hint.
Result<AudioClip, DecodeError> decode_audio_file(const std::filesystem::path& path);

// Decodes bytes held in memory, with `extension` (without the dot) as hint.
Result<AudioClip, DecodeError> decode_audio_bytes(std::string_view bytes,
                                                  std::string_view extension);

// WAV audio a speech service answered: NoAudio becomes NoAnswer, every
// other failure BadAnswer with the decoding error's text.
Result<AudioClip, ProviderError> decode_wav_bytes(std::string_view bytes);

}  // namespace talvio
