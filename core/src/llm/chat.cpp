/*
 * Routes a chat call to the client of the chosen service and holds the helpers the clients share:
 * building the POST request, reading a version number out of a model name and trimming the final
 * answer.
 */
#include "llm/chat.hpp"

#include "llm/anthropic.hpp"
#include "llm/gemini.hpp"
#include "llm/mistral.hpp"
#include "llm/openai.hpp"
#include "text/unicode.hpp"

#include <limits>

// g++ 12 inlines the coroutine frame's sized operator delete next to the
// default operator new and then warns about its own pairing; the frame is
// allocated and freed by Asio's matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {

boost::asio::awaitable<Result<std::string, ProviderError>> llm_complete(const ProviderAccess& access,
                                                                        LlmProvider provider, std::string key,
                                                                        ChatInput input) {
  switch (provider) {
    case LlmProvider::OpenAi: co_return co_await openai_complete(access, std::move(key), std::move(input));
    case LlmProvider::Anthropic: co_return co_await anthropic_complete(access, std::move(key), std::move(input));
    case LlmProvider::Gemini: co_return co_await gemini_complete(access, std::move(key), std::move(input));
    // Mistral leaves the switch and is served by the last co_return, so every path through the
    // coroutine returns a value.
    case LlmProvider::Mistral: break;
  }
  co_return co_await mistral_complete(access, std::move(key), std::move(input));
}

// "+3" gives 3 and "4294967295" is still accepted, while "", "+", "3.5" and "4294967296" give
// nothing.
std::optional<std::uint32_t> model_version_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the value within 32 bits before the next multiplication, so
    // the 64-bit sum cannot overflow however long the input is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

Result<std::string, ProviderError> finish_answer(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return err(ProviderError::no_answer());
  // `trimmed` only views the caller's text, so the answer is returned as a copy.
  return std::string(trimmed);
}

HttpRequest chat_request(const ProviderAccess& access, std::string url, std::vector<HttpHeader> headers,
                         const nlohmann::json& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = chat_body(body);
  request.timeout = access.timeouts.chat;
  request.max_body_bytes = access.limits.chat;
  return request;
}

}  // namespace talvio
