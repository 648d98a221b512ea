/*
 * Transcribes audio with OpenAI, asking up to three times when the language is left open.
 * transcribe_openai runs the plan: a known language means a single upload, otherwise the languages
 * and length reported by the first answer decide whether further uploads follow. Successful
 * answers collect in one vector and are referred to by position, and the plan ends by comparing
 * their word counts. openai_transcription_request does one upload, while
 * openai_transcription_attempt wraps it for the later tries, where a failure may be tolerable.
 */
#include "providers/openai.hpp"

#include "providers/answer.hpp"
#include "providers/provider.hpp"
#include "text/unicode.hpp"

namespace talvio {

namespace openai {

std::vector<std::string> keep_openai_transcription_models(std::vector<ModelEntry> entries) {
  std::vector<std::string> ids;
  for (auto& entry : entries) {
    if (is_openai_transcription_model(entry.id)) ids.push_back(std::move(entry.id));
  }
  return ids;
}

}  // namespace openai

bool takes_language_list(std::string_view model) {
  return !model.starts_with("whisper-") && !model.starts_with("gpt-4o");
}

// The model decides the field name: "whisper-1" with "de" gives language=de, while
// "gpt-transcribe" gives languages[]=de.
ExtraFields openai_language_field(std::string_view model, std::string_view value) {
  return {{takes_language_list(model) ? "languages[]" : "language", std::string(value)}};
}

std::size_t count_words(std::string_view text) { return text::split_words(text).size(); }

Multipart openai_transcription_form(const TranscriptionRequest& request, const ExtraFields& extra_fields) {
  Multipart form;
  form.parts.push_back(FormPart::borrowed_file("file", request.wav, "audio.wav", "audio/wav"));
  form.parts.push_back(FormPart::text("model", request.model));
  for (const auto& [name, value] : extra_fields) form.parts.push_back(FormPart::text(name, value));
  if (!request.vocabulary.empty()) {
    std::string prompt;
    // The terms become one comma-separated text, so "Anna" and "Oslo" are sent as "Anna, Oslo".
    for (const auto& term : request.vocabulary) {
      if (!prompt.empty()) prompt += ", ";
      prompt += term;
    }
    form.parts.push_back(FormPart::text("prompt", std::move(prompt)));
  }
  return form;
}

boost::asio::awaitable<Result<TranscriptionAttempt, ProviderError>> openai_transcription_request(
    TranscriptionRequest request, ExtraFields extra_fields, const ProviderAccess& access, std::string key) {
  HttpRequest http;
  http.method = "POST";
  http.url = access.urls.openai + "/audio/transcriptions";
  http.headers.push_back(bearer(key));
  http.body = openai_transcription_form(request, extra_fields);
  http.timeout = access.timeouts.upload_for(request.wav.size());
  http.max_body_bytes = access.limits.transcription;
  auto answer = co_await fetch_answer<openai::RawAnswer>(access, std::move(http), key);
  if (!answer.ok()) co_return err(std::move(answer).error());
  openai::RawAnswer raw = std::move(answer).value();
  TranscriptionAttempt attempt;
  attempt.text = std::move(raw.text);
  // An absent list stays absent, but a list whose codes are all missing or empty becomes an empty
  // list. transcribe_openai treats the two differently: only the empty list starts the no-language
  // tries.
  if (raw.languages) {
    attempt.languages.emplace();
    for (auto& language : *raw.languages) {
      if (language.code && !language.code->empty()) attempt.languages->push_back(std::move(*language.code));
    }
  }
  if (raw.usage && raw.usage->seconds) attempt.seconds = *raw.usage->seconds;
  co_return attempt;
}

boost::asio::awaitable<Result<std::optional<std::size_t>, ProviderError>> openai_transcription_attempt(
    std::vector<TranscriptionAttempt>& attempts, TranscriptionRequest request, ExtraFields extra_fields,
    const ProviderAccess& access, std::string key) {
  auto attempt = co_await openai_transcription_request(std::move(request), std::move(extra_fields), access, key);
  if (attempt.ok()) {
    // Positions stay valid because the vector only grows at its end, whereas references into it
    // could dangle after a push_back.
    attempts.push_back(std::move(attempt).value());
    co_return std::optional<std::size_t>(attempts.size() - 1);
  }
  // A failed retry must not cost text already received: with one word in any earlier attempt the
  // result is success without a position. If all earlier texts are empty, the error is returned
  // and ends the plan.
  for (const auto& earlier : attempts) {
    if (count_words(earlier.text) >= 1) co_return std::optional<std::size_t>();
  }
  co_return err(std::move(attempt).error());
}

boost::asio::awaitable<Result<std::string, ProviderError>> transcribe_openai(TranscriptionRequest request,
                                                                             const ProviderAccess& access,
                                                                             std::string key) {
  const std::string model = request.model;
  if (request.language) {
    ExtraFields fields = openai_language_field(model, primary_language_subtag(*request.language));
    auto only = co_await openai_transcription_request(request, std::move(fields), access, key);
    if (!only.ok()) co_return err(std::move(only).error());
    co_return std::move(only).value().text;
  }

  const bool list_model = takes_language_list(model);
  std::vector<TranscriptionAttempt> attempts;
  {
    ExtraFields none;
    auto first = co_await openai_transcription_request(request, std::move(none), access, key);
    if (!first.ok()) co_return err(std::move(first).error());
    attempts.push_back(std::move(first).value());
  }

  std::optional<std::size_t> fixed;  // position of the language-fixed attempt
  bool no_language_case = false;
  // Copied rather than referenced, because later attempts append to the vector and may move its
  // elements.
  const std::optional<std::vector<std::string>> languages = attempts[0].languages;
  // One detected language in audio longer than 120 seconds is asked again with that language
  // fixed. Exactly 120 does not qualify, nor does an answer without a length, which counts as 0.
  if (list_model && languages && languages->size() == 1 && attempts[0].seconds > LANGUAGE_RETRY_SECONDS) {
    const std::string detected = (*languages)[0];
    ExtraFields fields = openai_language_field(model, detected);
    auto second = co_await openai_transcription_attempt(attempts, request, std::move(fields), access, key);
    if (!second.ok()) co_return err(std::move(second).error());
    // Stays empty when the retry failed but the first answer had words; the choice below then goes
    // by word count alone.
    fixed = *second;
  } else if (list_model && languages && languages->empty()) {
    no_language_case = true;
    ExtraFields chunking = {{std::string("chunking_strategy"), std::string("auto")}};
    auto second = co_await openai_transcription_attempt(attempts, request, std::move(chunking), access, key);
    if (!second.ok()) co_return err(std::move(second).error());
    std::string value;
    // The outer optional says whether the second upload succeeded, the inner one whether its
    // answer had a language list. Only a single detected code is used; otherwise the request's
    // fallback language is.
    if (second->has_value() && attempts[**second].languages && attempts[**second].languages->size() == 1) {
      value = (*attempts[**second].languages)[0];
    } else {
      value = std::string(primary_language_subtag(request.fallback_language));
    }
    ExtraFields fields = openai_language_field(model, value);
    auto third = co_await openai_transcription_attempt(attempts, request, std::move(fields), access, key);
    if (!third.ok()) co_return err(std::move(third).error());
    fixed = *third;
  }

  std::size_t best = 0;
  std::size_t best_words = count_words(attempts[0].text);
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    std::size_t words = count_words(attempts[i].text);
    // Strictly more words are needed to win, so a tie keeps the earlier attempt.
    if (words > best_words) {
      best = i;
      best_words = words;
    }
  }
  // The language-fixed attempt is preferred even with slightly fewer words. If the best has 100
  // words, a fixed one with 92 replaces it and one with 85 does not.
  if (fixed && *fixed != best) {
    const double fixed_words = static_cast<double>(count_words(attempts[*fixed].text));
    if (fixed_words >= FIXED_LANGUAGE_WORD_SHARE * static_cast<double>(best_words)) {
      best = *fixed;
      best_words = count_words(attempts[best].text);
    }
  }

  // best_words is 0 only when no attempt has a word. It is an error only if, in addition, no
  // answer named a language; with a code present the empty text is returned as a normal result.
  if (no_language_case && best_words == 0) {
    bool any_code = false;
    for (const auto& a : attempts) {
      if (a.languages && !a.languages->empty()) any_code = true;
    }
    if (!any_code) co_return err(ProviderError::no_language());
  }
  co_return std::move(attempts[best].text);
}

}  // namespace talvio
