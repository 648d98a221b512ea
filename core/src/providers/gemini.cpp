/*
 * Transcribes audio by asking a generative model to write it down, and walks speech answers for
 * their audio parts. For a transcription, the prompt and the Base64 audio go into one JSON body,
 * and the answer is reduced to the trimmed text of its first part. The walker keeps its position
 * between calls, so each call continues where the last one stopped.
 */
#include "providers/gemini.hpp"

#include <nlohmann/json.hpp>

#include "providers/answer.hpp"
#include "text/base64.hpp"
#include "text/unicode.hpp"

namespace talvio {

namespace gemini::speech {

std::optional<InlineData> FlattenAnswerParts::next() {
  while (candidate_ < candidates_.size()) {
    Candidate& c = candidates_[candidate_];
    if (c.content) {
      while (part_ < c.content->parts.size()) {
        // The index moves on before the return, so a part whose data was moved out is not visited
        // again.
        Part& p = c.content->parts[part_++];
        if (p.inline_data) return std::move(*p.inline_data);
      }
    }
    ++candidate_;
    // Part numbers count within one candidate, so the next one starts at 0 again.
    part_ = 0;
  }
  return std::nullopt;
}

}  // namespace gemini::speech

std::string gemini_stt_model(std::string_view model) {
  if (model == "gemini-3.8-flash" || model == "gemini-3.5-flash-lite") return std::string(model);
  return "gemini-3.5-flash-lite";
}

std::string gemini_transcription_prompt(const TranscriptionRequest& request) {
  std::string prompt = "Transcribe the audio word for word in the language that is spoken. Never translate. ";
  // A set language is stated as fact; the fallback is offered only as a guess, so that the model
  // can still follow what it hears.
  if (request.language) {
    prompt += "The spoken language is " + *request.language + ". ";
  } else {
    prompt += "If the language is hard to tell, it is probably " + request.fallback_language + ". ";
  }
  prompt += "Return only the transcription text, without any explanations or metadata.";
  if (!request.vocabulary.empty()) {
    prompt += " Names and terms that may occur, written correctly: ";
    for (std::size_t i = 0; i < request.vocabulary.size(); ++i) {
      if (i > 0) prompt += ", ";
      prompt += request.vocabulary[i];
    }
    prompt += ".";
  }
  return prompt;
}

// Base64 turns every 3 bytes of audio into 4 characters, so the body is about a third larger than
// the recording.
std::string gemini_transcription_body(const TranscriptionRequest& request) {
  // nlohmann::json keeps object keys in byte order.
  nlohmann::json text_part = {{"text", gemini_transcription_prompt(request)}};
  nlohmann::json audio_part = {
      {"inline_data", {{"mime_type", "audio/wav"}, {"data", text::base64_encode(request.wav)}}}};
  nlohmann::json body = {{"contents", nlohmann::json::array({{{"parts", nlohmann::json::array({text_part, audio_part})}}})}};
  // The default error handler would throw on ill-formed UTF-8, for example in a vocabulary word;
  // replace writes U+FFFD instead.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<Result<std::string, ProviderError>> transcribe_gemini(TranscriptionRequest request,
                                                                             const ProviderAccess& access,
                                                                             std::string key) {
  HttpRequest http;
  http.method = "POST";
  http.url = access.urls.gemini + "/models/" + gemini_stt_model(request.model) + ":generateContent";
  http.headers.push_back({"x-goog-api-key", key});
  http.body = RawBody{"application/json", gemini_transcription_body(request)};
  http.timeout = access.timeouts.upload_for(request.wav.size());
  http.max_body_bytes = access.limits.transcription;
  auto answer = co_await fetch_answer<gemini::RawAnswer>(access, std::move(http), key);
  if (!answer.ok()) co_return err(std::move(answer).error());
  gemini::RawAnswer raw = std::move(answer).value();
  std::string text;
  // Candidates, content and parts may each be absent, so all three are checked before indexing. A
  // missing text leaves `text` empty and ends as no_transcript.
  if (!raw.candidates.empty() && raw.candidates[0].content && !raw.candidates[0].content->parts.empty()) {
    auto& first = raw.candidates[0].content->parts[0];
    if (first.text) text = std::move(*first.text);
  }
  // This is a view into `text`, so the result is copied into a new string before the coroutine
  // ends.
  std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) co_return err(ProviderError::no_transcript());
  co_return std::string(trimmed);
}

}  // namespace talvio
