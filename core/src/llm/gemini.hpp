// The Gemini chat client: one user turn holding the system and user texts,
// fixed safety settings, a low thinking level for newer flash models, and
// the rules that tell a blocked answer from an empty one.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "llm/chat.hpp"

namespace talvio::llm {

struct GeminiPart {
  std::optional<std::string> text;
  bool thought = false;
};
struct GeminiContent {
  std::vector<GeminiPart> parts;
};
struct GeminiCandidate {
  std::optional<GeminiContent> content;
  std::optional<std::string> finish_reason;
};
struct GeminiAnswer {
  std::vector<GeminiCandidate> candidates;
  // Only whether it is there counts.
  std::optional<json::Value> prompt_feedback;
};

inline auto json_record(json::tag_t<GeminiPart>) {
  return json::record<GeminiPart>("Part", json::field("text", &GeminiPart::text),
                                  json::field_or("thought", &GeminiPart::thought));
}
inline auto json_record(json::tag_t<GeminiContent>) {
  return json::record<GeminiContent>("Content", json::field_or("parts", &GeminiContent::parts));
}
inline auto json_record(json::tag_t<GeminiCandidate>) {
  return json::record<GeminiCandidate>("Candidate", json::field("content", &GeminiCandidate::content),
                                       json::field("finishReason", &GeminiCandidate::finish_reason));
}
inline auto json_record(json::tag_t<GeminiAnswer>) {
  return json::record<GeminiAnswer>("Answer", json::field_or("candidates", &GeminiAnswer::candidates),
                                    json::field("promptFeedback", &GeminiAnswer::prompt_feedback));
}

}  // namespace talvio::llm

namespace talvio {

inline constexpr std::array<std::string_view, 4> GEMINI_SAFETY_CATEGORIES = {
    "HARM_CATEGORY_HATE_SPEECH", "HARM_CATEGORY_DANGEROUS_CONTENT", "HARM_CATEGORY_SEXUALLY_EXPLICIT",
    "HARM_CATEGORY_HARASSMENT"};
inline constexpr std::string_view GEMINI_SAFETY_THRESHOLD = "BLOCK_ONLY_HIGH";
// Finish reasons that mean the candidate was blocked.
inline constexpr std::array<std::string_view, 6> GEMINI_BLOCK_REASONS = {
    "SPII", "SAFETY", "BLOCKLIST", "RECITATION", "IMAGE_SAFETY", "PROHIBITED_CONTENT"};

// [{"category","threshold"}, ...] for every category, in order.
nlohmann::json gemini_safety_settings();

// "low" for "gemini-{version}..." flash models (not flash-lite) of version 3
// or more; nothing otherwise. Exact and case-sensitive.
std::optional<std::string_view> gemini_thinking_level(std::string_view model);

// The model id as one percent-encoded path segment.
std::string encode_path_segment(std::string_view segment);

std::string gemini_chat_url(const ProviderAccess& access, std::string_view model);
nlohmann::json gemini_chat_body(const ChatInput& input);

// The texts of the parts that are not thoughts and hold a text, in order.
std::vector<std::string> gemini_answer_texts(const std::vector<llm::GeminiPart>& parts);
Result<std::string, ProviderError> gemini_answer_text(const llm::GeminiAnswer& answer);

boost::asio::awaitable<Result<std::string, ProviderError>> gemini_complete(const ProviderAccess& access,
                                                                           std::string key, ChatInput input);

}  // namespace talvio
