// Chat requests to the four language-model services: one request per call,
// no streaming, no retry. `llm_complete` hands the request to the client of
// the chosen service; every client sends it through `post_chat_request` and
// ends in `finish_answer`.
#pragma once

#include <utility>  // before Asio: some Boost versions use std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "providers/answer.hpp"
#include "providers/http.hpp"
#include "providers/provider.hpp"
#include "providers/provider_error.hpp"
#include "util/result.hpp"

namespace talvio {

// The time limit of a chat request is LLM_TIMEOUT_S (providers/http.hpp),
// through ProviderTimeouts::chat.
// The longest answer asked for.
inline constexpr int LLM_MAX_TOKENS = 16000;

// What every client is given: the model id as chosen (never trimmed), the
// system text and the user text.
struct ChatInput {
  std::string model;
  std::string system;
  std::string user;
};

// The answer text, never empty and trimmed, or the reason there is none.
boost::asio::awaitable<Result<std::string, ProviderError>> llm_complete(const ProviderAccess& access,
                                                                        LlmProvider provider, std::string key,
                                                                        ChatInput input);

// The text trimmed of white space at both ends; NoAnswer when nothing is left.
Result<std::string, ProviderError> finish_answer(std::string_view text);

// The number of a model name's version part ("3" of "gemini-3-flash"): a
// decimal that fits in 32 bits without sign; one leading '+' is allowed,
// nothing else besides digits.
std::optional<std::uint32_t> model_version_number(std::string_view digits);

// A chat body as the services expect it: compact JSON with the keys of every
// object in ascending byte order (nlohmann::json keeps its objects sorted).
inline RawBody chat_body(const nlohmann::json& body) { return RawBody{"application/json", json::dump(body)}; }

// A POST of `body` to `url` with the given headers and the chat time limit.
HttpRequest chat_request(const ProviderAccess& access, std::string url, std::vector<HttpHeader> headers,
                         const nlohmann::json& body);

// Sends a prepared chat request and reads the whole success answer as the
// record T: strictly, one value, the key hidden in the reader's message.
template <class T>
boost::asio::awaitable<Result<T, ProviderError>> post_chat_request(const ProviderAccess& access,
                                                                   HttpRequest request, std::string key) {
  return fetch_answer<T>(access, std::move(request), std::move(key));
}

}  // namespace talvio
