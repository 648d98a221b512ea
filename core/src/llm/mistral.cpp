/*
 * Sends one chat request to Mistral and turns the reply into the answer text. mistral_complete
 * builds the JSON body and the bearer header, awaits the post, and passes a decoded reply to
 * mistral_answer_text, which reads the first choice only. Errors of the request are returned as
 * they are, while a reply without usable content becomes NoAnswer.
 */
#include "llm/mistral.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {

nlohmann::json mistral_chat_body(const ChatInput& input) {
  nlohmann::json body = nlohmann::json::object();
  body["max_tokens"] = LLM_MAX_TOKENS;
  body["messages"] = nlohmann::json::array({
      nlohmann::json{{"content", input.system}, {"role", "system"}},
      nlohmann::json{{"content", input.user}, {"role", "user"}},
  });
  body["model"] = input.model;
  body["stream"] = false;
  body["temperature"] = MISTRAL_TEMPERATURE;
  return body;
}

std::optional<std::string> mistral_content_text(json::Value content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return std::nullopt;
  std::string text;
  for (const auto& element : content) {
    if (!element.is_object()) continue;
    auto type = element.find("type");
    auto piece = element.find("text");
    // The string check has to come before get_ref, which throws in nlohmann::json when the value
    // has another type.
    if (type == element.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    if (piece == element.end() || !piece->is_string()) continue;
    text += piece->get_ref<const std::string&>();
  }
  // An array without text parts gives an empty string, not nullopt, so the caller hands it to
  // finish_answer instead of reporting NoAnswer itself.
  return text;
}

Result<std::string, ProviderError> mistral_answer_text(llm::MistralChatAnswer answer) {
  // This check must precede front(), which is undefined on an empty vector.
  if (answer.choices.empty()) return err(ProviderError::no_answer());
  auto& message = answer.choices.front().message;
  if (!message || !message->content) return err(ProviderError::no_answer());
  auto text = mistral_content_text(std::move(*message->content));
  if (!text) return err(ProviderError::no_answer());
  return finish_answer(*text);
}

// The coroutine owns its key and input, but holds `access` by reference, so that object must live
// until the awaitable has finished.
boost::asio::awaitable<Result<std::string, ProviderError>> mistral_complete(const ProviderAccess& access,
                                                                            std::string key, ChatInput input) {
  std::vector<HttpHeader> headers{bearer(key)};
  HttpRequest request = chat_request(access, access.urls.mistral + "/chat/completions", std::move(headers),
                                     mistral_chat_body(input));
  auto answer = co_await post_chat_request<llm::MistralChatAnswer>(access, std::move(request), key);
  if (!answer.ok()) co_return err(std::move(answer).error());
  co_return mistral_answer_text(std::move(answer).value());
}

}  // namespace talvio
