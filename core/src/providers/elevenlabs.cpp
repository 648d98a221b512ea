/*
 * Builds the multipart upload for a transcription and sends it, giving back the parsed answer
 * unchanged, and turns the provider's voice list into display entries. The form is made from the
 * request, then timeout and size limit are added before fetch_answer sends it.
 */
#include "providers/elevenlabs.hpp"

#include "providers/provider.hpp"

namespace talvio {

namespace elevenlabs {

std::vector<VoiceEntry> elevenlabs_voice_entries(std::vector<Voice> voices) {
  std::vector<VoiceEntry> out;
  out.reserve(voices.size());
  for (auto& v : voices) {
    // Runs before voice_id is moved out on the next line; the other way round, a voice without a
    // name could end up with an empty label.
    std::string name = v.name.empty() ? v.voice_id : std::move(v.name);
    out.push_back({std::move(v.voice_id), std::move(name)});
  }
  return out;
}

}  // namespace elevenlabs

Multipart elevenlabs_transcription_form(const TranscriptionRequest& request, bool speakers) {
  Multipart form;
  form.parts.push_back(FormPart::borrowed_file("file", request.wav, "audio.wav", "audio/wav"));
  form.parts.push_back(FormPart::text("model_id", ELEVENLABS_STT_MODEL));
  form.parts.push_back(FormPart::text("tag_audio_events", "false"));
  form.parts.push_back(FormPart::text("diarize", speakers ? "true" : "false"));
  if (request.language) {
    form.parts.push_back(FormPart::text("language_code", std::string(primary_language_subtag(*request.language))));
  }
  return form;
}

boost::asio::awaitable<Result<elevenlabs::RawAnswer, ProviderError>> transcribe_elevenlabs(
    TranscriptionRequest request, const ProviderAccess& access, std::string key, bool speakers) {
  HttpRequest http;
  http.method = "POST";
  http.url = access.urls.elevenlabs + "/speech-to-text";
  http.headers.push_back({"xi-api-key", key});
  // The form borrows the audio, so `request` has to outlive the send. Taken by value, it lives in
  // the coroutine frame until the end.
  http.body = elevenlabs_transcription_form(request, speakers);
  http.timeout = access.timeouts.upload_for(request.wav.size());
  http.max_body_bytes = access.limits.transcription;
  co_return co_await fetch_answer<elevenlabs::RawAnswer>(access, std::move(http), key);
}

}  // namespace talvio
