/*
 * Lists the model ids a key can choose from for one provider. For OpenAI, Anthropic and Mistral,
 * list_llm_models fetches the service's list with the key, narrows it with that provider's keep
 * function and sorts the ids; a failed fetch is returned as the error. Gemini takes a constant
 * list and needs no request. The filters judge the id text, and for Mistral also a capability
 * flag.
 */
#include "llm/models.hpp"

#include <algorithm>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "providers/answer.hpp"
#include "text/unicode.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {

namespace {

// Compares whole parts between dashes, so "gpt-5-pro" matches through its last part while
// "gpt-5-profile" does not. An id ending in a dash is fine too: start then equals the length, for
// which substr gives an empty part.
bool has_part_pro(std::string_view id) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = id.find('-', start);
    if (id.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start) == "pro") {
      return true;
    }
    if (dash == std::string_view::npos) return false;
    start = dash + 1;
  }
}

HttpRequest list_request(const ProviderAccess& access, std::string url, std::vector<HttpHeader> headers) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.timeout = access.timeouts.list;
  request.max_body_bytes = access.limits.list;
  return request;
}

}  // namespace

bool is_openai_chat_model(std::string_view id) {
  // The prefix, the excluded words and supports_reasoning_effort are all matched case-sensitively,
  // so the id is lower-cased first. The view `l` depends on this string staying alive.
  const std::string lower = text::to_lower(id);
  const std::string_view l = lower;
  // Either test is enough: "gpt-4o" passes by its prefix and "o3" by its reasoning family. A
  // fine-tuned id has no "gpt-" at its start, so it passes only if its base is a reasoning model,
  // as in "ft:gpt-5:x".
  if (!l.starts_with("gpt-") && !supports_reasoning_effort(l)) return false;
  for (std::string_view word : OPENAI_EXCLUDED_MODEL_WORDS) {
    if (l.find(word) != std::string_view::npos) return false;
  }
  return !has_part_pro(l);
}

std::vector<std::string> keep_openai_chat_models(const std::vector<llm::ModelEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) {
    // The id is kept in its original spelling; lower-casing serves the test only.
    if (is_openai_chat_model(e.id)) ids.push_back(e.id);
  }
  return ids;
}

std::vector<std::string> keep_claude_models(const std::vector<llm::ModelEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) {
    if (e.id.starts_with("claude-")) ids.push_back(e.id);
  }
  return ids;
}

std::vector<std::string> keep_mistral_chat_models(const std::vector<llm::MistralModelEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) {
    // The flag alone does not decide: an id containing "voxtral" anywhere is dropped even if the
    // model reports chat completion.
    if (e.capabilities.completion_chat && e.id.find("voxtral") == std::string::npos) ids.push_back(e.id);
  }
  return ids;
}

boost::asio::awaitable<Result<std::vector<std::string>, ProviderError>> list_llm_models(
    const ProviderAccess& access, LlmProvider provider, std::string key) {
  std::vector<std::string> ids;
  switch (provider) {
    case LlmProvider::Gemini:
      // Returning here skips the sort below, which keeps the order of the constant array.
      co_return std::vector<std::string>(GEMINI_LLM_MODELS.begin(), GEMINI_LLM_MODELS.end());
    case LlmProvider::OpenAi: {
      std::vector<HttpHeader> headers{bearer(key)};
      HttpRequest request = list_request(access, access.urls.openai + "/models", std::move(headers));
      auto list = co_await fetch_answer<llm::ModelList>(access, std::move(request), key);
      if (!list.ok()) co_return err(std::move(list).error());
      ids = keep_openai_chat_models(list->data);
      break;
    }
    case LlmProvider::Anthropic: {
      // Anthropic takes the key in its own header together with an API version, not as a bearer
      // token like the other two services.
      std::vector<HttpHeader> headers{{"x-api-key", key}, {"anthropic-version", std::string(ANTHROPIC_API_VERSION)}};
      HttpRequest request = list_request(access, access.urls.anthropic + "/models?limit=100", std::move(headers));
      auto list = co_await fetch_answer<llm::ModelList>(access, std::move(request), key);
      if (!list.ok()) co_return err(std::move(list).error());
      ids = keep_claude_models(list->data);
      break;
    }
    case LlmProvider::Mistral: {
      std::vector<HttpHeader> headers{bearer(key)};
      HttpRequest request = list_request(access, access.urls.mistral + "/models", std::move(headers));
      auto list = co_await fetch_answer<llm::MistralModelList>(access, std::move(request), key);
      if (!list.ok()) co_return err(std::move(list).error());
      ids = keep_mistral_chat_models(list->data);
      // std::unique removes only neighbouring repeats, so the sort must come first.
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      co_return ids;
    }
  }
  // std::string's ordering compares bytes as unsigned values.
  std::sort(ids.begin(), ids.end());
  co_return ids;
}

}  // namespace talvio
