/*
 * Fits the caller's settings and the service's error codes to the realtime exchange: the base
 * address becomes a WebSocket one, voice and speed are brought into the accepted set and range,
 * and a code becomes a ProviderError. The functions share no state and need no order.
 */
#include "tts/openai.hpp"

#include <algorithm>
#include <cmath>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {

std::string speech_realtime_url(std::string_view base) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (b.rfind("https://", 0) == 0) {
    b = "wss://" + b.substr(8);
  } else if (b.rfind("http://", 0) == 0) {
    b = "ws://" + b.substr(7);
  }
  return b + "/realtime?model=" + SPEECH_REALTIME_MODEL;
}

std::string_view openai_voice(std::string_view voice) {
  for (auto v : OPENAI_VOICES) {
    if (v == voice) return v;
  }
  return OPENAI_VOICES[0];
}

float openai_speed(float speed) {
  if (!std::isfinite(speed)) return 1.0f;
  return std::clamp(speed, 0.25f, 1.5f);
}

ProviderError speech_realtime_error(std::optional<std::string> code, std::string_view message, std::string_view key) {
  std::string text = redact_key(message, key);
  // A missing code equals none of these, so such a failure ends as api(400) with the redacted
  // text.
  if (code == "server_error") return ProviderError::overloaded(std::move(text));
  if (code == "invalid_api_key") return ProviderError::invalid_key();
  if (code == "insufficient_quota") return ProviderError::quota(std::move(text));
  if (code == "rate_limit_exceeded") return ProviderError::rate_limited();
  return ProviderError::api(400, std::move(text));
}

}  // namespace talvio
