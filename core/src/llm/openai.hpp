// The OpenAI chat client: the chat-completions body, its answer record and
// the rule that decides whether a model takes a reasoning effort.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "llm/chat.hpp"

namespace talvio::llm {

struct OpenAiMessage {
  std::optional<std::string> content;
  std::optional<std::string> refusal;
};
struct OpenAiChoice {
  std::optional<OpenAiMessage> message;
};
struct OpenAiChatAnswer {
  std::vector<OpenAiChoice> choices;
};

inline auto json_record(json::tag_t<OpenAiMessage>) {
  return json::record<OpenAiMessage>("Message", json::field("content", &OpenAiMessage::content),
                                     json::field("refusal", &OpenAiMessage::refusal));
}
inline auto json_record(json::tag_t<OpenAiChoice>) {
  return json::record<OpenAiChoice>("Choice", json::field("message", &OpenAiChoice::message));
}
inline auto json_record(json::tag_t<OpenAiChatAnswer>) {
  return json::record<OpenAiChatAnswer>("ChatAnswer", json::field_or("choices", &OpenAiChatAnswer::choices));
}

}  // namespace talvio::llm

namespace talvio {

// The effort asked of OpenAI models that take one.
inline constexpr std::string_view OPENAI_REASONING_EFFORT = "low";

// Whether the model is of a reasoning family ("gpt-" with a major version of
// 5 or more, or "o" and a digit) and no "-chat" variant; a fine-tuned id
// ("ft:{base}:...") is judged by its base. Exact and case-sensitive.
bool supports_reasoning_effort(std::string_view model);

nlohmann::json openai_chat_body(const ChatInput& input);

// The answer text of a read answer: the first choice's content, Declined for
// a refusal, NoAnswer when there is nothing.
Result<std::string, ProviderError> openai_answer_text(const llm::OpenAiChatAnswer& answer);

boost::asio::awaitable<Result<std::string, ProviderError>> openai_complete(const ProviderAccess& access,
                                                                           std::string key, ChatInput input);

}  // namespace talvio
