// Decoding audio files (and audio bytes) to mono float sound. The container
// and every codec but Opus go through FFmpeg; Opus always through libopus,
// one mono 48 kHz decoder per file. The file is read through a small buffer,
// never loaded whole.
#pragma once

#include <array>
#include <cstdint>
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

// Sound at a lower rate than this is no real recording: such a file would
// only blow up when converted to 16 kHz (a few KB becoming hours of audio).
inline constexpr int MIN_AUDIO_SAMPLE_RATE = 1000;
// Above this no format in use goes (studio audio stops at 384 kHz); a
// larger rate is a broken or hostile label.
inline constexpr int MAX_AUDIO_SAMPLE_RATE = 768000;
// The longest sound decoded: what the memory and the services can take. A
// longer one is refused as soon as that is known, before its samples are
// held.
inline constexpr double MAX_AUDIO_SECONDS = 4.0 * 3600.0;
// decode_audio_file keeps the sound at the file's own rate, so its memory
// goes by samples, not by seconds: whatever its rate, no sound it gives
// holds more samples than the longest at 48 kHz (a higher rate means a
// shorter longest sound). Decoding stops the moment either bound is passed.
// decode_file_to_recording holds the sound at 16 kHz only and is bounded by
// its length alone.
inline constexpr std::uint64_t MAX_AUDIO_SAMPLES = static_cast<std::uint64_t>(MAX_AUDIO_SECONDS) * 48000;

// True when the file name's extension (after its last dot, not a leading
// one) is one of AUDIO_FILE_EXTENSIONS, ignoring ASCII case.
bool is_audio_file_name(const std::filesystem::path& path);

// Decodes a regular file (anything else is Unreadable, checked on the open
// descriptor, the open itself never blocking), with its extension as the
// format hint, to mono samples at the file's own rate.
Result<AudioClip, DecodeError> decode_audio_file(const std::filesystem::path& path);

// Decodes bytes held in memory, with `extension` (without the dot) as hint.
Result<AudioClip, DecodeError> decode_audio_bytes(std::string_view bytes,
                                                  std::string_view extension);

// An opened file as the recording it becomes.
struct FileRecording {
  // 16 kHz mono 16-bit WAV bytes: for a file of one rate, byte for byte
  // what encode_recording gives for decode_audio_file's clip.
  std::string wav;
  // The decoded sound's length: its sample count over its rate (summed
  // over the stretches of a file whose rate changes).
  double seconds = 0.0;
};

// Decodes a regular file as decode_audio_file does and converts it to
// TARGET_SAMPLE_RATE while it decodes, so the sound is never held at the
// file's own rate. Sound longer than `max_seconds` (whatever its rate) is
// refused as soon as that is known.
Result<FileRecording, DecodeError> decode_file_to_recording(const std::filesystem::path& path,
                                                            double max_seconds);

// How many resampler filter tables decoding has computed on the calling
// thread (the decoder has resampling code of its own, see
// decode_module.hpp): a stretch of sound at a rate met before must not
// compute another.
std::uint64_t decoder_filter_tables_built();

// What a caller takes of one spoken answer. The defaults are read-aloud's
// (a part is at most ten minutes long, and is played at 48 kHz at most),
// so that a limit built without thought takes ordinary answers.
struct AnswerLimit {
  // Longer sound is refused with `too_long` as soon as that is known.
  double max_seconds = 600.0;
  // Sound at a higher rate is converted down to this one while it is
  // decoded; sound at this rate or lower is kept as it is.
  std::uint32_t highest_rate = 48000;
  ProviderError too_long = ProviderError::bad_answer("the audio of the answer is longer than the limit of 10 minutes");
};

// WAV audio a speech service answered: NoAudio becomes NoAnswer, sound
// longer than the limit the limit's error (decoding stops there), every
// other failure BadAnswer with the decoding error's text.
Result<AudioClip, ProviderError> decode_wav_bytes(std::string_view bytes, const AnswerLimit& limit);

}  // namespace talvio
