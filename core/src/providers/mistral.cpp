/*
 * Builds and sends one transcription upload, and converts parsed answer records into the program's
 * own types. transcribe_mistral fills an HttpRequest from the ProviderAccess settings, takes the
 * body from mistral_transcription_form and hands it to fetch_answer for a RawAnswer. The functions
 * in the inner namespace are conversions without I/O that take their vectors by value and move
 * strings out of them.
 */
#include "providers/mistral.hpp"

#include "providers/provider.hpp"

namespace talvio {

namespace mistral {

std::vector<SpeakerSegment> to_speaker_segments(std::vector<RawSegment> segments) {
  std::vector<SpeakerSegment> out;
  out.reserve(segments.size());
  for (auto& s : segments) {
    // A segment missing either time is dropped even if it has text, so the output can be shorter
    // than the input.
    if (!s.start || !s.end) continue;
    SpeakerSegment segment;
    segment.label = s.speaker_id ? std::move(*s.speaker_id) : std::string("speaker_1");
    segment.text = s.text ? std::move(*s.text) : std::string();
    segment.start = *s.start;
    segment.end = *s.end;
    out.push_back(std::move(segment));
  }
  return out;
}

std::vector<std::string> keep_mistral_transcription_models(std::vector<ModelEntry> entries) {
  std::vector<std::string> ids;
  for (auto& entry : entries) {
    if (is_mistral_transcription_model(entry.id)) ids.push_back(std::move(entry.id));
  }
  return ids;
}

std::vector<VoiceEntry> mistral_voice_entries(std::vector<Voice> voices) {
  std::vector<VoiceEntry> out;
  out.reserve(voices.size());
  for (auto& v : voices) {
    // The name is settled before the id is moved on the next line; for an empty name the id is
    // copied, because it is needed twice.
    std::string name = v.name.empty() ? v.id : std::move(v.name);
    out.push_back({std::move(v.id), std::move(name)});
  }
  return out;
}

}  // namespace mistral

Multipart mistral_transcription_form(const TranscriptionRequest& request, bool speakers) {
  Multipart form;
  form.parts.push_back(FormPart::borrowed_file("file", request.wav, "audio.wav", "audio/wav"));
  form.parts.push_back(FormPart::text(
      "model", is_mistral_transcription_model(request.model) ? request.model : std::string("voxtral-mini-latest")));
  // Only the part before the first hyphen is sent, so "de-CH" goes out as "de"; without a language
  // the field is left out.
  if (request.language) {
    form.parts.push_back(FormPart::text("language", std::string(primary_language_subtag(*request.language))));
  }
  std::size_t terms = 0;
  for (const auto& term : request.vocabulary) {
    // The count is compared before it grows, so terms 1 to 100 are sent and the 101st ends the
    // loop.
    if (terms++ == MISTRAL_MAX_CONTEXT_TERMS) break;
    form.parts.push_back(FormPart::text("context_bias", term));
  }
  if (speakers) {
    form.parts.push_back(FormPart::text("diarize", "true"));
    form.parts.push_back(FormPart::text("timestamp_granularities", "segment"));
  }
  return form;
}

// access is held by reference, so the caller must keep it alive until the coroutine ends; request
// and key live in the coroutine itself.
boost::asio::awaitable<Result<mistral::RawAnswer, ProviderError>> transcribe_mistral(TranscriptionRequest request,
                                                                                     const ProviderAccess& access,
                                                                                     std::string key, bool speakers) {
  HttpRequest http;
  http.method = "POST";
  http.url = access.urls.mistral + "/audio/transcriptions";
  http.headers.push_back(bearer(key));
  http.body = mistral_transcription_form(request, speakers);
  http.timeout = access.timeouts.upload_for(request.wav.size());
  http.max_body_bytes = access.limits.transcription;
  co_return co_await fetch_answer<mistral::RawAnswer>(access, std::move(http), key);
}

}  // namespace talvio
