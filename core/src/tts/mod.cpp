/*
 * Routes a request for speech to the chosen provider's client and checks what comes back.
 * synthesize awaits one client, then refuses a clip that is empty, too long or at an unusable
 * rate, so these limits hold for each provider alike. The other functions also serve the clients:
 * Gemini's raw samples get their rate from pcm_rate_from_mime and become floats in pcm16_to_clip,
 * and Google's speed passes through clamp_speaking_rate.
 */
#include "tts/mod.hpp"

#include <cmath>

#include "audio/decode.hpp"
#include "text/unicode.hpp"
#include "tts/http_clients.hpp"
#include "tts/openai.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {

namespace {

// Takes 64 bits so that a parsed number can be tested before it is narrowed; both bounds are
// allowed.
bool usable_rate(std::uint64_t rate) {
  return rate >= static_cast<std::uint64_t>(MIN_AUDIO_SAMPLE_RATE) &&
         rate <= static_cast<std::uint64_t>(MAX_AUDIO_SAMPLE_RATE);
}

ProviderError unusable_rate(std::uint64_t rate) {
  return ProviderError::bad_answer("the audio's sample rate of " + std::to_string(rate) + " Hz is outside " +
                                   std::to_string(MIN_AUDIO_SAMPLE_RATE) + " to " +
                                   std::to_string(MAX_AUDIO_SAMPLE_RATE) + " Hz");
}

}  // namespace

Status<ProviderError> check_speech_clip(std::uint64_t samples, std::uint32_t rate) {
  if (!usable_rate(rate)) return err(unusable_rate(rate));
  // A clip of exactly the maximum length passes. The rate is checked first because the limit
  // depends on it: at 24000 Hz each allowed second is 24000 samples.
  if (samples > static_cast<std::uint64_t>(rate) * SPEECH_CLIP_MAX_SECONDS) {
    return err(speech_clip_too_long());
  }
  return {};
}

// "audio/L16;codec=pcm;rate=24000" gives 24000. The first rate= piece holding a number decides;
// malformed ones are skipped, and with none left the default is returned.
Result<std::uint32_t, ProviderError> pcm_rate_from_mime(std::string_view mime) {
  std::size_t start = 0;
  while (start <= mime.size()) {
    std::size_t semi = mime.find(';', start);
    std::string_view piece = mime.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    start = semi == std::string_view::npos ? mime.size() + 1 : semi + 1;
    piece = text::trim(piece);
    if (piece.substr(0, 5) != "rate=") continue;
    std::string_view digits = piece.substr(5);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) continue;
    std::uint64_t value = 0;
    bool valid = true;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        valid = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Stopping here keeps value * 10 well inside 64 bits however many digits follow; a number
      // over 32 bits is skipped like a malformed one.
      if (value > 0xFFFFFFFFull) {
        valid = false;
        break;
      }
    }
    if (!valid) continue;
    // Zero counts as not stated, while other rates outside the limits are an error.
    if (value == 0) return DEFAULT_PCM_RATE;
    if (!usable_rate(value)) return err(unusable_rate(value));
    return static_cast<std::uint32_t>(value);
  }
  return DEFAULT_PCM_RATE;
}

AudioClip pcm16_to_clip(std::string_view bytes, std::uint32_t rate) {
  AudioClip clip;
  clip.rate = rate;
  // A trailing odd byte is ignored.
  const std::size_t n = bytes.size() / 2;
  clip.samples.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]));
    auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i + 1]));
    // Low byte first: 00 C0 gives 0xC000, which as a signed number is -16384 and becomes about
    // -0.5.
    auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    clip.samples[i] = static_cast<float>(value) / 32767.0f;
  }
  return clip;
}

float clamp_speaking_rate(float speed) {
  // NaN would slip through both comparisons below; infinity also becomes normal speed rather than
  // 4.
  if (!std::isfinite(speed)) return 1.0f;
  if (speed < 0.25f) return 0.25f;
  if (speed > 4.0f) return 4.0f;
  return speed;
}

boost::asio::awaitable<Result<AudioClip, ProviderError>> synthesize(TtsProvider provider, std::string text,
                                                                   std::string voice, float speed,
                                                                   const ProviderAccess& access, std::string key,
                                                                   std::vector<std::string>& request_ids) {
  // This error stands if provider holds a value that matches no case.
  Result<AudioClip, ProviderError> clip = err(ProviderError::no_answer());
  switch (provider) {
    case TtsProvider::OpenAi:
      clip = co_await synthesize_openai(std::move(text), std::move(voice), speed, access.urls, std::move(key));
      break;
    case TtsProvider::Gemini:
      clip = co_await synthesize_gemini(std::move(text), std::move(voice), access, std::move(key));
      break;
    case TtsProvider::ElevenLabs:
      clip = co_await synthesize_elevenlabs(std::move(text), std::move(voice), access, std::move(key), request_ids);
      break;
    case TtsProvider::Google:
      clip = co_await synthesize_google(std::move(text), std::move(voice), speed, access, std::move(key));
      break;
    case TtsProvider::Mistral:
      clip = co_await synthesize_mistral(std::move(text), std::move(voice), access, std::move(key));
      break;
  }
  // The length check only sets an upper limit, so an empty clip has to be caught here.
  if (clip.ok() && clip->samples.empty()) co_return err(ProviderError::no_answer());
  if (clip.ok()) {
    if (auto checked = check_speech_clip(clip->samples.size(), clip->rate); !checked.ok()) {
      co_return err(std::move(checked).error());
    }
  }
  co_return clip;
}

}  // namespace talvio
