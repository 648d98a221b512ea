// The speech-to-text models a service may offer in the dictation settings:
// the vendor's current list narrowed to transcription models (OpenAI,
// Mistral), or a fixed list (Gemini, Google, ElevenLabs).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "providers/http.hpp"
#include "providers/provider.hpp"
#include "providers/provider_error.hpp"

namespace talvio {

// The fixed list of a service, nothing for OpenAI and Mistral.
std::optional<std::vector<std::string>> fixed_stt_models(SttProvider provider);

// The model ids, ascending by bytes; Mistral's without repeats. Services
// with a fixed list send no request.
boost::asio::awaitable<Result<std::vector<std::string>, ProviderError>> list_stt_models(
    const ProviderAccess& access, SttProvider provider, std::string key);

}  // namespace talvio
