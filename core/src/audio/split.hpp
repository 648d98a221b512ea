// The WAV writer and reader of the program (16-bit mono PCM only), the
// encoding of a finished clip to the 16 kHz WAV of a pending recording, and
// the cutting of long sound into parts at quiet places.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/audio_clip.hpp"

namespace talvio {

// A 44-byte header and the samples as signed 16-bit; never fails (sizes
// beyond 32 bits are written as 0xFFFFFFFF).
std::string write_wav(std::span<const float> samples, std::uint32_t rate);

// The two halves of write_wav, for a WAV written while its sound is still
// being made: the header it puts before `count` samples at `rate`, and the
// samples as it stores them (two bytes each, from `out` on).
std::string wav_header(std::uint64_t count, std::uint32_t rate);
void put_pcm16(std::span<const float> samples, char* out);

// Reads 16-bit mono PCM WAV bytes; none for anything else.
std::optional<AudioClip> read_wav(std::string_view bytes);

// Signed 16-bit little-endian values, each divided by 32767.
std::vector<float> pcm16_to_f32(std::string_view bytes);

// The clip resampled to TARGET_SAMPLE_RATE and written as WAV.
std::string encode_recording(const AudioClip& clip);

// Half-open sample ranges, in order, covering 0 .. samples.size().
using AudioPart = std::pair<std::uint64_t, std::uint64_t>;
std::vector<AudioPart> split_audio(std::span<const float> samples, std::uint32_t rate,
                                   double limit_seconds);

// Whether split_audio gives `count` samples at `rate` as one part.
bool fits_one_part(std::uint64_t count, std::uint32_t rate, double limit_seconds);

// The number of samples when `bytes` are exactly what write_wav writes for
// their own samples at `rate` (so reading and writing them again would give
// the same bytes); none otherwise.
std::optional<std::uint64_t> own_wav_samples(std::string_view bytes, std::uint32_t rate);

}  // namespace talvio
