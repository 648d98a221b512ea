// The chat models a key may use: the service's current list narrowed to the
// chat models that suit the AI actions (OpenAI, Anthropic, Mistral), or a
// fixed list (Gemini). Nothing is cached.
#pragma once

#include <utility>  // before Asio: some Boost versions use std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "providers/http.hpp"
#include "providers/openai.hpp"
#include "providers/provider.hpp"
#include "providers/provider_error.hpp"

namespace talvio::llm {

// OpenAI's and Anthropic's model lists have the shape of OpenAI's
// transcription-model list: {"data": [{"id": ...}, ...]}.
using ModelEntry = openai::ModelEntry;
using ModelList = openai::ModelList;

struct MistralCapabilities {
  bool completion_chat = false;
};
struct MistralModelEntry {
  std::string id;
  MistralCapabilities capabilities;
};
struct MistralModelList {
  std::vector<MistralModelEntry> data;
};
inline auto json_record(json::tag_t<MistralCapabilities>) {
  return json::record<MistralCapabilities>("ModelCapabilities",
                                           json::field_or("completion_chat", &MistralCapabilities::completion_chat));
}
inline auto json_record(json::tag_t<MistralModelEntry>) {
  return json::record<MistralModelEntry>("ModelEntry", json::field("id", &MistralModelEntry::id),
                                         json::field_or("capabilities", &MistralModelEntry::capabilities));
}
inline auto json_record(json::tag_t<MistralModelList>) {
  return json::record<MistralModelList>("ModelList", json::field("data", &MistralModelList::data));
}

}  // namespace talvio::llm

namespace talvio {

inline constexpr std::array<std::string_view, 3> GEMINI_LLM_MODELS = {"gemini-3.8-flash", "gemini-3.5-flash",
                                                                      "gemini-3.5-flash-lite"};

// Words whose models are no chat models (speech, images, search, ...).
inline constexpr std::array<std::string_view, 10> OPENAI_EXCLUDED_MODEL_WORDS = {
    "audio", "realtime", "transcribe", "tts", "search", "image", "embedding", "moderation", "instruct", "codex"};

// On the lower-cased id: a "gpt-" or reasoning family, none of the excluded
// words, and no "-"-separated part that is exactly "pro".
bool is_openai_chat_model(std::string_view id);

std::vector<std::string> keep_openai_chat_models(const std::vector<llm::ModelEntry>& entries);
std::vector<std::string> keep_claude_models(const std::vector<llm::ModelEntry>& entries);
std::vector<std::string> keep_mistral_chat_models(const std::vector<llm::MistralModelEntry>& entries);

// The model ids of the service: sorted by bytes (Mistral's without repeats),
// or the fixed Gemini list in its own order without a request.
boost::asio::awaitable<Result<std::vector<std::string>, ProviderError>> list_llm_models(
    const ProviderAccess& access, LlmProvider provider, std::string key);

}  // namespace talvio
