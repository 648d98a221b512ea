/*
 * Talks to the Gemini chat service: gemini_complete puts the model id into the URL and the texts
 * into the body, sends the request through post_chat_request and turns the first candidate of the
 * answer into trimmed text. An answer without usable text becomes either "declined" or "no
 * answer", depending on the signs of blocking found in it.
 */
#include "llm/gemini.hpp"

#include <algorithm>
#include <cstdint>

#include "text/unicode.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Characters a path segment may hold as they are: the unreserved ones, the
// sub-delimiters, ':' and '@'.
bool stays_in_segment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // '/', '?', '#' and '%' are not in the list and so get encoded; a model id cannot add a path
  // segment or start a query.
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

nlohmann::json gemini_safety_settings() {
  nlohmann::json list = nlohmann::json::array();
  for (std::string_view category : GEMINI_SAFETY_CATEGORIES) {
    list.push_back(nlohmann::json{{"category", category}, {"threshold", GEMINI_SAFETY_THRESHOLD}});
  }
  return list;
}

// For "gemini-3.8-flash" the version part ends at the first '.' or '-', giving 3, and "-flash" is
// found, so the result is "low". "gemini-2.5-flash" stops at 2, and "gemini-flash-latest" has no
// number where the version is expected.
std::optional<std::string_view> gemini_thinking_level(std::string_view model) {
  if (!model.starts_with("gemini-")) return std::nullopt;
  std::string_view rest = model.substr(7);
  std::string_view version = rest.substr(0, rest.find_first_of("-."));
  auto number = model_version_number(version);
  if (!number || *number < 3) return std::nullopt;
  // "-flash-lite" also contains "-flash", so it needs its own exclusion.
  if (!contains(rest, "-flash") || contains(rest, "-flash-lite")) return std::nullopt;
  return std::string_view("low");
}

std::string encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : segment) {
    // A plain char may be negative for non-ASCII bytes, and shifting it would index outside kHex.
    // As unsigned, byte 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (stays_in_segment(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string gemini_chat_url(const ProviderAccess& access, std::string_view model) {
  return access.urls.gemini + "/models/" + encode_path_segment(model) + ":generateContent";
}

nlohmann::json gemini_chat_body(const ChatInput& input) {
  nlohmann::json body = nlohmann::json::object();
  // The system text has no field of its own here; it leads the single user turn, parted from the
  // user text by an empty line.
  const std::string turn = input.system + "\n\n" + input.user;
  body["contents"] = nlohmann::json::array(
      {nlohmann::json{{"parts", nlohmann::json::array({nlohmann::json{{"text", turn}}})}, {"role", "user"}}});
  if (auto level = gemini_thinking_level(input.model)) {
    body["generationConfig"] = nlohmann::json{{"thinkingConfig", nlohmann::json{{"thinkingLevel", *level}}}};
  }
  body["safetySettings"] = gemini_safety_settings();
  return body;
}

std::vector<std::string> gemini_answer_texts(const std::vector<llm::GeminiPart>& parts) {
  std::vector<std::string> texts;
  for (const auto& part : parts) {
    if (!part.thought && part.text) texts.push_back(*part.text);
  }
  return texts;
}

Result<std::string, ProviderError> gemini_answer_text(const llm::GeminiAnswer& answer) {
  if (answer.candidates.empty()) {
    // With no candidates, the mere presence of prompt feedback is taken as a refusal of the
    // prompt.
    if (answer.prompt_feedback) return err(ProviderError::declined());
    return err(ProviderError::no_answer());
  }
  const auto& first = answer.candidates.front();
  const bool blocked = first.finish_reason && std::find(GEMINI_BLOCK_REASONS.begin(), GEMINI_BLOCK_REASONS.end(),
                                                        *first.finish_reason) != GEMINI_BLOCK_REASONS.end();
  std::string text;
  if (first.content) {
    for (const auto& piece : gemini_answer_texts(first.content->parts)) text += piece;
  }
  // A blocked candidate that still holds text is answered with that text; only a blank one counts
  // as declined. Without a block reason, blank text becomes NoAnswer in finish_answer.
  if (blocked && text::is_blank(text)) return err(ProviderError::declined());
  return finish_answer(text);
}

boost::asio::awaitable<Result<std::string, ProviderError>> gemini_complete(const ProviderAccess& access,
                                                                           std::string key, ChatInput input) {
  // The key is copied, not moved, because post_chat_request needs it again below.
  std::vector<HttpHeader> headers{{"x-goog-api-key", key}};
  HttpRequest request =
      chat_request(access, gemini_chat_url(access, input.model), std::move(headers), gemini_chat_body(input));
  auto answer = co_await post_chat_request<llm::GeminiAnswer>(access, std::move(request), key);
  if (!answer.ok()) co_return err(std::move(answer).error());
  co_return gemini_answer_text(*answer);
}

}  // namespace talvio
