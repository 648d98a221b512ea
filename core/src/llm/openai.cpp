/*
 * Sends one chat request to OpenAI and reads the answer, a refusal or an error from the reply.
 * openai_complete builds the body, awaits the post and leaves the decoded reply to
 * openai_answer_text, which looks at the first choice only. The model id also shapes the request:
 * supports_reasoning_effort parses it to decide whether the body carries a reasoning effort.
 */
#include "llm/openai.hpp"

#include <cstdint>
#include <limits>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal number of the digits at the start of `s`, if there are any and
// it fits in 32 bits without sign.
std::optional<std::uint32_t> leading_number(std::string_view s) {
  std::uint64_t value = 0;
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n])) {
    value = value * 10 + static_cast<std::uint64_t>(s[n] - '0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // the 64-bit arithmetic cannot overflow, however many digits follow.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// "ft:gpt-5-mini:x" is cut to "gpt-5-mini", whose major number 5 qualifies. "gpt-4o" yields 4 and
// fails, "o3-mini" passes by its letter and digit, and "gpt-5-chat-latest" is of the family but is
// ruled out by "-chat".
bool supports_reasoning_effort(std::string_view model) {
  std::string_view base = model;
  if (base.starts_with("ft:")) {
    base.remove_prefix(3);
    // Without a second colon, find gives npos and substr keeps the whole rest as the base.
    base = base.substr(0, base.find(':'));
  }
  bool family = false;
  if (base.starts_with("gpt-")) {
    auto major = leading_number(base.substr(4));
    family = major && *major >= 5;
  } else if (base.size() >= 2 && base[0] == 'o' && is_digit(base[1])) {
    family = true;
  }
  return family && base.find("-chat") == std::string_view::npos;
}

nlohmann::json openai_chat_body(const ChatInput& input) {
  nlohmann::json body = nlohmann::json::object();
  body["max_completion_tokens"] = LLM_MAX_TOKENS;
  body["messages"] = nlohmann::json::array({
      nlohmann::json{{"content", input.system}, {"role", "system"}},
      nlohmann::json{{"content", input.user}, {"role", "user"}},
  });
  body["model"] = input.model;
  // For other models the field is left out altogether instead of being sent with an empty value.
  if (supports_reasoning_effort(input.model)) body["reasoning_effort"] = OPENAI_REASONING_EFFORT;
  return body;
}

Result<std::string, ProviderError> openai_answer_text(const llm::OpenAiChatAnswer& answer) {
  if (answer.choices.empty()) return err(ProviderError::no_answer());
  const auto& message = answer.choices.front().message;
  if (!message) return err(ProviderError::no_answer());
  // Tested before the content, so a reply that carries both a refusal and content counts as
  // declined.
  if (message->refusal) return err(ProviderError::declined());
  if (!message->content) return err(ProviderError::no_answer());
  return finish_answer(*message->content);
}

boost::asio::awaitable<Result<std::string, ProviderError>> openai_complete(const ProviderAccess& access,
                                                                           std::string key, ChatInput input) {
  std::vector<HttpHeader> headers{bearer(key)};
  HttpRequest request = chat_request(access, access.urls.openai + "/chat/completions", std::move(headers),
                                     openai_chat_body(input));
  auto answer = co_await post_chat_request<llm::OpenAiChatAnswer>(access, std::move(request), key);
  if (!answer.ok()) co_return err(std::move(answer).error());
  co_return openai_answer_text(*answer);
}

}  // namespace talvio
