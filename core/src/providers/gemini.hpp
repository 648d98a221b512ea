// Gemini speech-to-text: the model is asked to write down the audio, sent
// as Base64 inside a JSON body. Also the speech answer records read-aloud
// reads (audio parts as inline data).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/record.hpp"
#include "providers/http.hpp"
#include "providers/provider_error.hpp"
#include "providers/transcription.hpp"

namespace talvio::gemini {

struct TextPart {
  std::optional<std::string> text;
};
struct Content {
  std::vector<TextPart> parts;
};
struct Candidate {
  std::optional<Content> content;
};
struct RawAnswer {
  std::vector<Candidate> candidates;
};

inline auto json_record(json::tag_t<TextPart>) {
  return json::record<TextPart>("TextPart", json::field("text", &TextPart::text));
}
inline auto json_record(json::tag_t<Content>) {
  return json::record<Content>("Content", json::field_or("parts", &Content::parts));
}
inline auto json_record(json::tag_t<Candidate>) {
  return json::record<Candidate>("Candidate", json::field("content", &Candidate::content));
}
inline auto json_record(json::tag_t<RawAnswer>) {
  return json::record<RawAnswer>("RawAnswer", json::field_or("candidates", &RawAnswer::candidates));
}

// The speech answer of read-aloud.
namespace speech {

struct InlineData {
  std::string data;
  std::string mime_type;
  bool operator==(const InlineData&) const = default;
};
struct Part {
  std::optional<InlineData> inline_data;
};
struct Content {
  std::vector<Part> parts;
};
struct Candidate {
  std::optional<Content> content;
};

inline auto json_record(json::tag_t<InlineData>) {
  return json::record<InlineData>("InlineData", json::field("data", &InlineData::data),
                                  json::field_or("mimeType", &InlineData::mime_type));
}
inline auto json_record(json::tag_t<Part>) {
  return json::record<Part>("Part", json::field("inlineData", &Part::inline_data));
}
inline auto json_record(json::tag_t<Content>) {
  return json::record<Content>("Content", json::field_or("parts", &Content::parts));
}
inline auto json_record(json::tag_t<Candidate>) {
  return json::record<Candidate>("Candidate", json::field("content", &Candidate::content));
}

// Walks every present InlineData of the candidates, in order: candidates
// without content and parts without inline data are skipped.
class FlattenAnswerParts {
 public:
  explicit FlattenAnswerParts(std::vector<Candidate> candidates) : candidates_(std::move(candidates)) {}
  // The next inline data (moved out), or nothing at the end, and nothing
  // again after that.
  std::optional<InlineData> next();

 private:
  std::vector<Candidate> candidates_;
  std::size_t candidate_ = 0;
  std::size_t part_ = 0;
};

inline FlattenAnswerParts flatten_answer_parts(std::vector<Candidate> candidates) {
  return FlattenAnswerParts(std::move(candidates));
}

}  // namespace speech

}  // namespace talvio::gemini

namespace talvio {

// "gemini-3.8-flash" and "gemini-3.5-flash-lite" are kept; anything else is
// "gemini-3.5-flash-lite".
std::string gemini_stt_model(std::string_view model);
std::string gemini_transcription_prompt(const TranscriptionRequest& request);
// The compact JSON body, keys in byte order.
std::string gemini_transcription_body(const TranscriptionRequest& request);

// One request; the trimmed text of the first part of the first candidate,
// NoTranscript when that is empty.
boost::asio::awaitable<Result<std::string, ProviderError>> transcribe_gemini(TranscriptionRequest request,
                                                                             const ProviderAccess& access,
                                                                             std::string key);

}  // namespace talvio
