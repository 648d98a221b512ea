// Google Cloud Speech-to-Text: a recognition configuration and the Base64
// audio in one JSON body. Also the voice-name filter read-aloud uses on the
// Google voice list.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "providers/http.hpp"
#include "providers/provider_error.hpp"
#include "providers/transcription.hpp"

namespace talvio::google {

struct RawAlternative {
  std::string transcript;
};
struct RawResult {
  std::vector<RawAlternative> alternatives;
};
struct RawAnswer {
  std::vector<RawResult> results;
};

inline auto json_record(json::tag_t<RawAlternative>) {
  return json::record<RawAlternative>("RawAlternative", json::field_or("transcript", &RawAlternative::transcript));
}
inline auto json_record(json::tag_t<RawResult>) {
  return json::record<RawResult>("RawResult", json::field_or("alternatives", &RawResult::alternatives));
}
inline auto json_record(json::tag_t<RawAnswer>) {
  return json::record<RawAnswer>("RawAnswer", json::field_or("results", &RawAnswer::results));
}

// One element of "voices" of the voice list (read-aloud).
struct Voice {
  std::string name;
};
inline auto json_record(json::tag_t<Voice>) { return json::record<Voice>("Voice", json::field("name", &Voice::name)); }

// The first alternative's transcript of each result that has one, in order.
std::vector<std::string> first_alternatives(std::vector<RawResult> results);

// Two letters a-z, "-", two letters A-Z, "-", and at least one more
// character: "de-DE-Neural2-A" passes, "de-DE" and "cmn-CN-Wavenet-A" do not.
bool has_locale_prefix(std::string_view name);

// The names, in order, that have a locale prefix.
std::vector<std::string> keep_google_voice_names(std::vector<std::string> names);

}  // namespace talvio::google

namespace talvio {

inline constexpr std::array<const char*, 6> GOOGLE_LANGUAGE_CANDIDATES = {"en-US", "de-DE", "es-ES",
                                                                         "fr-FR", "it-IT", "pt-BR"};

// The "config" object of a recognition request.
nlohmann::json google_recognize_config(const TranscriptionRequest& request);
// The compact JSON body, keys in byte order.
std::string google_recognize_body(const TranscriptionRequest& request);

// One request; the first alternatives joined with blanks and trimmed (may
// be empty).
boost::asio::awaitable<Result<std::string, ProviderError>> transcribe_google(TranscriptionRequest request,
                                                                             const ProviderAccess& access,
                                                                             std::string key);

}  // namespace talvio
