// Mistral speech-to-text: the transcription answer (text and timed
// segments with speakers), the model list, the read-aloud voice page, and
// the one multipart upload.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/record.hpp"
#include "providers/answer.hpp"
#include "providers/http.hpp"
#include "providers/provider_error.hpp"
#include "providers/transcription.hpp"
#include "speakers.hpp"

namespace talvio::mistral {

struct RawSegment {
  std::optional<std::string> text;
  std::optional<double> start;
  std::optional<double> end;
  std::optional<std::string> speaker_id;
};
struct RawAnswer {
  std::string text;
  std::vector<RawSegment> segments;
};

inline auto json_record(json::tag_t<RawSegment>) {
  return json::record<RawSegment>("RawSegment", json::field("text", &RawSegment::text),
                                  json::field("start", &RawSegment::start), json::field("end", &RawSegment::end),
                                  json::field("speaker_id", &RawSegment::speaker_id));
}
inline auto json_record(json::tag_t<RawAnswer>) {
  return json::record<RawAnswer>("RawAnswer", json::field_or("text", &RawAnswer::text),
                                 json::field_or("segments", &RawAnswer::segments));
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

// One element of "items" of a voice page (read-aloud).
struct Voice {
  std::string id;
  std::string name;
  std::optional<std::string> type;
  std::vector<std::string> languages;
};
inline auto json_record(json::tag_t<Voice>) {
  return json::record<Voice>("Voice", json::field("id", &Voice::id), json::field_or("name", &Voice::name),
                             json::field("type", &Voice::type), json::field_or("languages", &Voice::languages));
}

// Segments with both times become speaker segments, in order; the label is
// "speaker_1" when the service gave none.
std::vector<SpeakerSegment> to_speaker_segments(std::vector<RawSegment> segments);

// The ids, in list order, that name Mistral transcription models.
std::vector<std::string> keep_mistral_transcription_models(std::vector<ModelEntry> entries);

// (id, name) per voice; an empty name shows the id.
std::vector<VoiceEntry> mistral_voice_entries(std::vector<Voice> voices);

}  // namespace talvio::mistral

namespace talvio {

inline constexpr std::size_t MISTRAL_MAX_CONTEXT_TERMS = 100;

Multipart mistral_transcription_form(const TranscriptionRequest& request, bool speakers);

// One upload; the whole parsed answer.
boost::asio::awaitable<Result<mistral::RawAnswer, ProviderError>> transcribe_mistral(TranscriptionRequest request,
                                                                                     const ProviderAccess& access,
                                                                                     std::string key, bool speakers);

}  // namespace talvio
