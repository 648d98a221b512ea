/*
 * Sends audio with a recognition configuration as one JSON body and joins the first alternative of
 * each result into one text. The configuration depends on whether a language was chosen: without
 * one, the fallback leads and further languages are offered beside it. A separate filter keeps
 * voice names that begin with a language and region.
 */
#include "providers/google.hpp"

#include "providers/answer.hpp"
#include "text/base64.hpp"
#include "text/unicode.hpp"

namespace talvio {

namespace google {

// Results without alternatives are skipped, so the output can be shorter than the input and its
// positions do not match those of the results.
std::vector<std::string> first_alternatives(std::vector<RawResult> results) {
  std::vector<std::string> texts;
  for (auto& result : results) {
    if (result.alternatives.empty()) continue;
    texts.push_back(std::move(result.alternatives.front().transcript));
  }
  return texts;
}

bool has_locale_prefix(std::string_view name) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // The length is tested first, which makes the six index reads valid. Seven is the six characters
  // of a prefix such as "de-DE-" and one more.
  return name.size() >= 7 && lower(name[0]) && lower(name[1]) && name[2] == '-' && upper(name[3]) &&
         upper(name[4]) && name[5] == '-';
}

std::vector<std::string> keep_google_voice_names(std::vector<std::string> names) {
  std::vector<std::string> kept;
  for (auto& name : names) {
    if (has_locale_prefix(name)) kept.push_back(std::move(name));
  }
  return kept;
}

}  // namespace google

nlohmann::json google_recognize_config(const TranscriptionRequest& request) {
  // Any other model name, including an empty one, falls back to "latest_long".
  const std::string model =
      request.model == "latest_short" || request.model == "latest_long" ? request.model : std::string("latest_long");
  const std::string language = request.language ? *request.language : request.fallback_language;
  nlohmann::json config = {
      {"encoding", "LINEAR16"},
      {"sampleRateHertz", 16000},
      {"model", model},
      {"enableAutomaticPunctuation", true},
      {"enableWordTimeOffsets", false},
      {"languageCode", language},
  };
  // With a language set, no alternatives are sent and the service is held to that one.
  if (!request.language) {
    nlohmann::json alternatives = nlohmann::json::array();
    for (const char* candidate : GOOGLE_LANGUAGE_CANDIDATES) {
      if (alternatives.size() == 3) break;
      // The main language is not repeated. Fallback "de-DE" gives en-US, es-ES and fr-FR; one that
      // is not in the list gives the first three, en-US, de-DE and es-ES. The comparison is exact,
      // so a plain "de" does not exclude "de-DE".
      if (language != candidate) alternatives.push_back(candidate);
    }
    config["alternativeLanguageCodes"] = std::move(alternatives);
  }
  return config;
}

std::string google_recognize_body(const TranscriptionRequest& request) {
  nlohmann::json body = {{"config", google_recognize_config(request)},
                         {"audio", {{"content", text::base64_encode(request.wav)}}}};
  // Ill-formed UTF-8 in a language code is replaced here rather than making dump throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<Result<std::string, ProviderError>> transcribe_google(TranscriptionRequest request,
                                                                             const ProviderAccess& access,
                                                                             std::string key) {
  HttpRequest http;
  http.method = "POST";
  http.url = access.urls.google_speech + "/speech:recognize";
  http.headers.push_back({"x-goog-api-key", key});
  http.body = RawBody{"application/json", google_recognize_body(request)};
  http.timeout = access.timeouts.upload_for(request.wav.size());
  http.max_body_bytes = access.limits.transcription;
  auto answer = co_await fetch_answer<google::RawAnswer>(access, std::move(http), key);
  if (!answer.ok()) co_return err(std::move(answer).error());
  std::string joined;
  bool first = true;
  for (auto& text : google::first_alternatives(std::move(answer).value().results)) {
    if (!first) joined += ' ';
    joined += text;
    first = false;
  }
  // An answer without any results gives an empty string as a success, so callers have to handle
  // empty text themselves.
  co_return std::string(text::trim(joined));
}

}  // namespace talvio
