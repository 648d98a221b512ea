/*
 * Judges an API key by whether its provider accepts a request for the model list.
 * key_check_request builds the GET for a key group, check_key sends it through
 * send_provider_request and folds the result into a KeyStatus, and to_json writes that status as
 * JSON text. The list in a successful answer is not looked at.
 */
#include "providers/key_check.hpp"

#include <nlohmann/json.hpp>

#include "providers/answer.hpp"

namespace talvio {

std::string KeyStatus::to_json() const {
  nlohmann::ordered_json out;
  switch (kind) {
    case Kind::Valid: out["status"] = "valid"; break;
    case Kind::Invalid: out["status"] = "invalid"; break;
    case Kind::Restricted:
      out["status"] = "restricted";
      out["reason"] = reason;
      break;
    case Kind::Unchecked:
      out["status"] = "unchecked";
      out["reason"] = reason;
      break;
  }
  // The replace handler turns invalid UTF-8 in a reason into U+FFFD; the default handler would
  // throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

HttpRequest key_check_request(const ProviderAccess& access, KeyGroup group, std::string_view key) {
  HttpRequest request;
  request.method = "GET";
  request.timeout = access.timeouts.list;
  // An answer over this limit fails the request even with status 200, so the key then ends as
  // unchecked, not valid.
  request.max_body_bytes = access.limits.list;
  const std::string k(key);
  switch (group) {
    case KeyGroup::OpenAi:
      request.url = access.urls.openai + "/models";
      request.headers.push_back(bearer(k));
      break;
    case KeyGroup::Google:
      // A google key is tried against the Gemini API only.
      request.url = access.urls.gemini + "/models";
      request.headers.push_back({"x-goog-api-key", k});
      break;
    case KeyGroup::Mistral:
      request.url = access.urls.mistral + "/models";
      request.headers.push_back(bearer(k));
      break;
    case KeyGroup::ElevenLabs:
      request.url = access.urls.elevenlabs + "/models";
      request.headers.push_back({"xi-api-key", k});
      break;
    case KeyGroup::Anthropic:
      request.url = access.urls.anthropic + "/models";
      request.headers.push_back({"x-api-key", k});
      request.headers.push_back({"anthropic-version", "2026-10-21"});
      break;
  }
  return request;
}

boost::asio::awaitable<KeyStatus> check_key(const ProviderAccess& access, KeyGroup group, std::string key) {
  // The key is copied, not moved: arguments are evaluated in no fixed order, so a move could empty
  // it before key_check_request reads it.
  auto response = co_await send_provider_request(access, key_check_request(access, group, key), key);
  if (response.ok()) co_return KeyStatus::valid();
  const ProviderError& error = response.error();
  switch (error.kind) {
    case ProviderError::Kind::InvalidKey: co_return KeyStatus::invalid();
    case ProviderError::Kind::Forbidden: co_return KeyStatus::restricted(error.text);
    // Other failures prove nothing about the key: a time-out, for example, gives unchecked with
    // the error's message, not invalid.
    default: co_return KeyStatus::unchecked(error.message());
  }
}

std::string_view key_page_url(KeyGroup group) {
  switch (group) {
    case KeyGroup::OpenAi: return "https://platform.openai.com/api-keys";
    case KeyGroup::Google: return "https://aistudio.google.com/app/apikey";
    case KeyGroup::Mistral: return "https://console.mistral.ai/api-keys";
    case KeyGroup::ElevenLabs: return "https://elevenlabs.io/app/settings/api-keys";
    case KeyGroup::Anthropic: return "https://console.anthropic.com/settings/keys";
  }
  return "";
}

}  // namespace talvio
