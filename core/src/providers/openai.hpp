// OpenAI speech-to-text: the transcription and model-list answer records,
// one multipart upload, and the attempt plan that asks again with other
// settings when an answer shows no usable language.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/record.hpp"
#include "providers/http.hpp"
#include "providers/provider_error.hpp"
#include "providers/transcription.hpp"

namespace talvio::openai {

struct RawLanguage {
  std::optional<std::string> code;
};
struct RawUsage {
  std::optional<double> seconds;
};
struct RawAnswer {
  std::string text;
  std::optional<std::vector<RawLanguage>> languages;
  std::optional<RawUsage> usage;
};

inline auto json_record(json::tag_t<RawLanguage>) {
  return json::record<RawLanguage>("RawLanguage", json::field("code", &RawLanguage::code));
}
inline auto json_record(json::tag_t<RawUsage>) {
  return json::record<RawUsage>("RawUsage", json::field("seconds", &RawUsage::seconds));
}
inline auto json_record(json::tag_t<RawAnswer>) {
  return json::record<RawAnswer>("RawAnswer", json::field_or("text", &RawAnswer::text),
                                 json::field("languages", &RawAnswer::languages),
                                 json::field("usage", &RawAnswer::usage));
}

struct ModelEntry {
  std::string id;
};
struct ModelList {
  std::vector<ModelEntry> data;
};
inline auto json_record(json::tag_t<ModelEntry>) {
  return json::record<ModelEntry>("ModelEntry", json::field("id", &ModelEntry::id));
}
inline auto json_record(json::tag_t<ModelList>) {
  return json::record<ModelList>("ModelList", json::field("data", &ModelList::data));
}

// The ids, in list order, that name OpenAI transcription models.
std::vector<std::string> keep_openai_transcription_models(std::vector<ModelEntry> entries);

}  // namespace talvio::openai

namespace talvio {

inline constexpr double LANGUAGE_RETRY_SECONDS = 120.0;
inline constexpr double FIXED_LANGUAGE_WORD_SHARE = 0.9;

// One OpenAI answer kept while choosing the best of up to three.
struct TranscriptionAttempt {
  std::string text;  // exactly as sent
  // Detected language codes without missing or empty ones; absent when the
  // answer had no list.
  std::optional<std::vector<std::string>> languages;
  double seconds = 0.0;  // billed audio length, 0 when not given
  bool operator==(const TranscriptionAttempt&) const = default;
};

// Extra text fields of one upload: "language", "languages[]" or
// "chunking_strategy".
using ExtraFields = std::vector<std::pair<std::string, std::string>>;

// False for ids beginning with "whisper-" or "gpt-4o" (case-sensitive):
// those take one "language" field, the others a "languages[]" list.
bool takes_language_list(std::string_view model);
ExtraFields openai_language_field(std::string_view model, std::string_view value);

// The number of maximal runs of non-white-space characters.
std::size_t count_words(std::string_view text);

// The multipart form of one upload, parts in their fixed order.
Multipart openai_transcription_form(const TranscriptionRequest& request, const ExtraFields& extra_fields);

// One upload to OpenAI.
boost::asio::awaitable<Result<TranscriptionAttempt, ProviderError>> openai_transcription_request(
    TranscriptionRequest request, ExtraFields extra_fields, const ProviderAccess& access, std::string key);

// One counted upload: appends the answer and gives its position; a failure
// is dropped (nothing) when an earlier attempt holds a word, else given.
boost::asio::awaitable<Result<std::optional<std::size_t>, ProviderError>> openai_transcription_attempt(
    std::vector<TranscriptionAttempt>& attempts, TranscriptionRequest request, ExtraFields extra_fields,
    const ProviderAccess& access, std::string key);

// The whole OpenAI plan for one part: the chosen attempt's text, untouched.
boost::asio::awaitable<Result<std::string, ProviderError>> transcribe_openai(TranscriptionRequest request,
                                                                             const ProviderAccess& access,
                                                                             std::string key);

}  // namespace talvio
