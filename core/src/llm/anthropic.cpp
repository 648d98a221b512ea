/*
 * Talks to the Anthropic chat service: anthropic_complete builds headers and body from the
 * ChatInput, sends them through post_chat_request and reduces the parsed answer to one trimmed
 * text. The model id alone decides the optional parts of the request, the fallback fields and the
 * effort setting.
 */
#include "llm/anthropic.hpp"

#include <algorithm>
#include <cstdint>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_anthropic_fallback_model(std::string_view model) {
  return std::find(ANTHROPIC_FALLBACK_MODELS.begin(), ANTHROPIC_FALLBACK_MODELS.end(), model) !=
         ANTHROPIC_FALLBACK_MODELS.end();
}

// Reads names shaped "claude-{letters}-{number}...". For "claude-sonnet-5-5" the family is
// "sonnet" and the version "5", which gives "low". "claude-3-5-haiku" yields nothing, because its
// family part "3" is not made of letters.
std::optional<std::string_view> anthropic_effort(std::string_view model) {
  if (!model.starts_with("claude-")) return std::nullopt;
  std::string_view rest = model.substr(7);
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view family = rest.substr(0, dash);
  if (family.empty() || !std::all_of(family.begin(), family.end(), is_ascii_letter)) return std::nullopt;
  std::string_view after = rest.substr(dash + 1);
  // Without a further '-', find returns npos and substr keeps the whole rest, so "claude-opus-5"
  // also gives version "5".
  std::string_view version = after.substr(0, after.find('-'));
  auto number = model_version_number(version);
  if (!number || *number < 5) return std::nullopt;
  return std::string_view("low");
}

std::vector<HttpHeader> anthropic_chat_headers(std::string_view key, std::string_view model) {
  std::vector<HttpHeader> headers{{"x-api-key", std::string(key)},
                                  {"anthropic-version", std::string(ANTHROPIC_API_VERSION)}};
  if (is_anthropic_fallback_model(model)) headers.push_back({"anthropic-beta", std::string(ANTHROPIC_FALLBACK_BETA)});
  return headers;
}

nlohmann::json anthropic_chat_body(const ChatInput& input) {
  nlohmann::json body = nlohmann::json::object();
  // The same test adds the beta header in anthropic_chat_headers; keep both on one condition so
  // that header and field are sent together.
  if (is_anthropic_fallback_model(input.model)) body["fallbacks"] = "default";
  body["max_tokens"] = LLM_MAX_TOKENS;
  body["messages"] = nlohmann::json::array({nlohmann::json{{"content", input.user}, {"role", "user"}}});
  body["model"] = input.model;
  if (auto effort = anthropic_effort(input.model)) body["output_config"] = nlohmann::json{{"effort", *effort}};
  body["system"] = input.system;
  return body;
}

std::vector<std::string> anthropic_text_blocks(const std::vector<llm::AnthropicBlock>& blocks) {
  std::vector<std::string> texts;
  for (const auto& block : blocks) {
    // Blocks of another type, or without a text, are skipped and do not fail the answer.
    if (block.type == "text" && block.text) texts.push_back(*block.text);
  }
  return texts;
}

Result<std::string, ProviderError> anthropic_answer_text(const llm::AnthropicAnswer& answer) {
  // Checked before the blocks are read, so text that came along with a refusal is dropped.
  if (answer.stop_reason && *answer.stop_reason == "refusal") return err(ProviderError::declined());
  std::string text;
  for (const auto& piece : anthropic_text_blocks(answer.content)) text += piece;
  return finish_answer(text);
}

boost::asio::awaitable<Result<std::string, ProviderError>> anthropic_complete(const ProviderAccess& access,
                                                                              std::string key, ChatInput input) {
  HttpRequest request = chat_request(access, access.urls.anthropic + "/messages",
                                     anthropic_chat_headers(key, input.model), anthropic_chat_body(input));
  // The headers hold their own copy of the key; this one goes along so that it can be hidden in
  // the reader's message.
  auto answer = co_await post_chat_request<llm::AnthropicAnswer>(access, std::move(request), key);
  if (!answer.ok()) co_return err(std::move(answer).error());
  co_return anthropic_answer_text(*answer);
}

}  // namespace talvio
