// Speech synthesis: one speech part to one AudioClip with the reading
// service the user chose. OpenAI speaks over its realtime WebSocket
// (tts/openai); the other four answer one HTTPS request per part. Nothing
// here retries, waits or plays; the reading loop decides.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/audio_clip.hpp"
#include "providers/http.hpp"
#include "providers/provider.hpp"
#include "providers/provider_error.hpp"
#include "tts/speech_limit.hpp"
#include "util/result.hpp"

namespace talvio {

inline constexpr Millis TTS_REQUEST_TIMEOUT = std::chrono::seconds(120);
inline constexpr std::uint32_t DEFAULT_PCM_RATE = 24000;

// One part spoken by `provider`. `request_ids` is the reading's list of
// ElevenLabs request ids (read and extended only for ElevenLabs). A clip
// without samples is never returned: it is NoAnswer.
boost::asio::awaitable<Result<AudioClip, ProviderError>> synthesize(TtsProvider provider, std::string text,
                                                                   std::string voice, float speed,
                                                                   const ProviderAccess& access, std::string key,
                                                                   std::vector<std::string>& request_ids);

// The rate of a "rate=" parameter of a MIME type, else DEFAULT_PCM_RATE; a
// rate below 1000 Hz or above 768 kHz is BadAnswer (a few bytes labelled
// 1 Hz would become hours of sound at the playback rate).
Result<std::uint32_t, ProviderError> pcm_rate_from_mime(std::string_view mime);

// BadAnswer when `samples` at `rate` are longer than SPEECH_CLIP_MAX_SECONDS
// or the rate is outside 1000 Hz to 768 kHz.
Status<ProviderError> check_speech_clip(std::uint64_t samples, std::uint32_t rate);

// Signed 16-bit little-endian mono PCM to samples (value / 32767); a last
// odd byte is ignored.
AudioClip pcm16_to_clip(std::string_view bytes, std::uint32_t rate);

// The Google speaking rate: 0.25..4.0, 1.0 for a speed that is not finite.
float clamp_speaking_rate(float speed);

}  // namespace talvio
