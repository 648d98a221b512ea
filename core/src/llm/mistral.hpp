// The Mistral chat client: the chat-completions body and the answer whose
// content is a string or a list of parts. Mistral answers carry no refusal
// signal that is read here, so this client never declines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "llm/chat.hpp"

namespace talvio::llm {

struct MistralMessage {
  std::optional<json::Value> content;
};
struct MistralChoice {
  std::optional<MistralMessage> message;
};
struct MistralChatAnswer {
  std::vector<MistralChoice> choices;
};

inline auto json_record(json::tag_t<MistralMessage>) {
  return json::record<MistralMessage>("Message", json::field("content", &MistralMessage::content));
}
inline auto json_record(json::tag_t<MistralChoice>) {
  return json::record<MistralChoice>("Choice", json::field("message", &MistralChoice::message));
}
inline auto json_record(json::tag_t<MistralChatAnswer>) {
  return json::record<MistralChatAnswer>("ChatAnswer", json::field_or("choices", &MistralChatAnswer::choices));
}

}  // namespace talvio::llm

namespace talvio {

inline constexpr double MISTRAL_TEMPERATURE = 0.7;

nlohmann::json mistral_chat_body(const ChatInput& input);

// A string as it is; for an array the "text" strings of its {"type":"text"}
// objects joined with nothing between them; nothing for any other value.
std::optional<std::string> mistral_content_text(json::Value content);
Result<std::string, ProviderError> mistral_answer_text(llm::MistralChatAnswer answer);

boost::asio::awaitable<Result<std::string, ProviderError>> mistral_complete(const ProviderAccess& access,
                                                                            std::string key, ChatInput input);

}  // namespace talvio
