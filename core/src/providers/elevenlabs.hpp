// ElevenLabs speech-to-text: the transcription answer (text and timed words
// with speakers), the read-aloud voice list, and the one multipart upload.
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

namespace talvio::elevenlabs {

struct RawWord {
  std::optional<std::string> text;
  std::optional<double> start;
  std::optional<double> end;
  std::optional<std::string> type;
  std::optional<std::string> speaker_id;
};
struct RawAnswer {
  std::string text;
  std::vector<RawWord> words;
};

inline auto json_record(json::tag_t<RawWord>) {
  return json::record<RawWord>("RawWord", json::field("text", &RawWord::text), json::field("start", &RawWord::start),
                               json::field("end", &RawWord::end), json::field("type", &RawWord::type),
                               json::field("speaker_id", &RawWord::speaker_id));
}
inline auto json_record(json::tag_t<RawAnswer>) {
  return json::record<RawAnswer>("RawAnswer", json::field_or("text", &RawAnswer::text),
                                 json::field_or("words", &RawAnswer::words));
}

// One element of "voices" of the voice list (read-aloud).
struct Voice {
  std::string voice_id;
  std::string name;
};
inline auto json_record(json::tag_t<Voice>) {
  return json::record<Voice>("Voice", json::field("voice_id", &Voice::voice_id), json::field_or("name", &Voice::name));
}

// (id, name) per voice; an empty name shows the voice id.
std::vector<VoiceEntry> elevenlabs_voice_entries(std::vector<Voice> voices);

}  // namespace talvio::elevenlabs

namespace talvio {

inline constexpr const char* ELEVENLABS_STT_MODEL = "scribe_v2";

Multipart elevenlabs_transcription_form(const TranscriptionRequest& request, bool speakers);

// One upload; the whole parsed answer.
boost::asio::awaitable<Result<elevenlabs::RawAnswer, ProviderError>> transcribe_elevenlabs(
    TranscriptionRequest request, const ProviderAccess& access, std::string key, bool speakers);

}  // namespace talvio
