/*
 * Answers which speech-to-text models a service offers. list_stt_models first asks
 * fixed_stt_models and finishes without network use when that has a list; otherwise it fetches the
 * vendor's model list, keeps the transcription models and sorts their ids. A failed fetch is
 * passed on as its ProviderError, not as an empty list.
 */
#include "providers/models.hpp"

#include <algorithm>

#include "providers/answer.hpp"
#include "providers/mistral.hpp"
#include "providers/openai.hpp"

namespace talvio {

// These ids match the ones normalize_stt_model keeps for the same services; an id added only here
// would be replaced by the default there.
std::optional<std::vector<std::string>> fixed_stt_models(SttProvider provider) {
  switch (provider) {
    case SttProvider::Gemini: return std::vector<std::string>{"gemini-3.5-flash-lite", "gemini-3.8-flash"};
    case SttProvider::Google: return std::vector<std::string>{"latest_long", "latest_short"};
    case SttProvider::ElevenLabs: return std::vector<std::string>{"scribe_v2"};
    case SttProvider::OpenAi:
    case SttProvider::Mistral: break;
  }
  return std::nullopt;
}

boost::asio::awaitable<Result<std::vector<std::string>, ProviderError>> list_stt_models(
    const ProviderAccess& access, SttProvider provider, std::string key) {
  if (auto fixed = fixed_stt_models(provider)) co_return std::move(*fixed);
  HttpRequest request;
  request.method = "GET";
  request.timeout = access.timeouts.list;
  request.max_body_bytes = access.limits.list;
  request.headers.push_back(bearer(key));
  std::vector<std::string> ids;
  if (provider == SttProvider::OpenAi) {
    request.url = access.urls.openai + "/models";
    auto list = co_await fetch_answer<openai::ModelList>(access, std::move(request), key);
    if (!list.ok()) co_return err(std::move(list).error());
    ids = openai::keep_openai_transcription_models(std::move(list).value().data);
    std::sort(ids.begin(), ids.end());
  } else {
    // Only Mistral gets here, because the services with a fixed list returned at the top.
    request.url = access.urls.mistral + "/models";
    auto list = co_await fetch_answer<mistral::ModelList>(access, std::move(request), key);
    if (!list.ok()) co_return err(std::move(list).error());
    ids = mistral::keep_mistral_transcription_models(std::move(list).value().data);
    std::sort(ids.begin(), ids.end());
    // std::unique removes only neighbouring repeats, so the sort has to come first.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  co_return ids;
}

}  // namespace talvio
