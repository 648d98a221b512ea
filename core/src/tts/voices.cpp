/*
 * Settles which voice speaks and builds the voice lists. voice_for answers from the stored choices
 * or a fixed default; for Mistral, whose default is empty, pick_mistral_voice fetches the
 * account's voices and chooses one by language. list_tts_voices sends each provider to its own
 * list, fixed or fetched. The fetched lists share list_request for their limits, and the Mistral
 * paging serves both the picking and the listing.
 */
#include "tts/voices.hpp"

#include <algorithm>

#include "providers/elevenlabs.hpp"
#include "providers/google.hpp"
#include "text/unicode.hpp"
#include "tts/http_clients.hpp"
#include "tts/openai.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {

namespace {

// The shape of the ElevenLabs answer: an object with the voices under "voices". The json_record
// overload below ties the field to the member.
struct ElevenLabsList {
  std::vector<elevenlabs::Voice> voices;
};
inline auto json_record(json::tag_t<ElevenLabsList>) {
  return json::record<ElevenLabsList>("VoiceList", json::field_or("voices", &ElevenLabsList::voices));
}
struct GoogleList {
  std::vector<google::Voice> voices;
};
inline auto json_record(json::tag_t<GoogleList>) {
  return json::record<GoogleList>("VoiceList", json::field_or("voices", &GoogleList::voices));
}

// These services' voices have no separate title here, so the name fills both members of the entry.
template <std::size_t N>
std::vector<VoiceEntry> voice_entries(const std::array<std::string_view, N>& names) {
  std::vector<VoiceEntry> out;
  for (auto n : names) out.push_back({std::string(n), std::string(n)});
  return out;
}

// The codes are two lower-case letters because choose_mistral_voice compares them with the first
// two letters of a voice's language entry. Languages without a case of their own count as English.
std::string_view language_code(ResponseLanguage language) {
  switch (language) {
    case ResponseLanguage::De: return "de";
    case ResponseLanguage::Es: return "es";
    default: return "en";
  }
}

// A voice without a type is not custom.
bool is_custom(const mistral::Voice& v) { return v.type && *v.type == "custom"; }

// A GET with the service's own authentication header, bounded in time by PROVIDER_LIST_TIMEOUT and
// in size by the caller's list limit.
HttpRequest list_request(const ProviderAccess& access, std::string url, HttpHeader auth) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers.push_back(std::move(auth));
  request.timeout = PROVIDER_LIST_TIMEOUT;
  request.max_body_bytes = access.limits.list;
  return request;
}

// Passes every request on to the shared client and notes whether an answer
// with a success status broke off in its body: on a later voice page that is
// a failed read of the page, an error, while a page that was not answered
// with success only ends the paging.
class BodyBreakWatch final : public HttpClient {
 public:
  // `inner` must not be null, since perform and prepare use it unchecked; mistral_list_voices
  // wraps a client only when there is one.
  explicit BodyBreakWatch(HttpClientPtr inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Result<HttpResponse, HttpFailure>> perform(HttpRequest request) override {
    auto answer = co_await inner_->perform(std::move(request));
    // Set anew by each request, so broke() speaks of the latest one only and must be asked before
    // the next. A failure that carries status 200 sets it; an answer read to its end clears it.
    broke_ = !answer.ok() && answer.error().status >= 200 && answer.error().status <= 299;
    co_return answer;
  }
  void prepare() override { inner_->prepare(); }
  bool broke() const { return broke_; }

 private:
  HttpClientPtr inner_;
  bool broke_ = false;
};

}  // namespace

std::string voice_for(const std::map<std::string, std::string>& voices, TtsProvider provider) {
  auto found = voices.find(std::string(text_of(provider)));
  // An empty stored voice counts as no choice and falls through to the default.
  if (found != voices.end() && !found->second.empty()) return found->second;
  switch (provider) {
    case TtsProvider::OpenAi: return "alloy";
    case TtsProvider::Gemini: return "Kore";
    case TtsProvider::ElevenLabs: return ELEVENLABS_DEFAULT_VOICE;
    case TtsProvider::Google: return GOOGLE_DEFAULT_VOICE;
    case TtsProvider::Mistral: return "";
  }
  return "";
}

boost::asio::awaitable<Result<std::vector<mistral::Voice>, ProviderError>> mistral_list_voices(
    const ProviderAccess& access, std::string key) {
  std::vector<mistral::Voice> voices;
  // A copy, so that the watching client is used for this listing alone and the caller's access
  // stays as it was. With no client set there is nothing to wrap, and `watch` stays null.
  ProviderAccess watched = access;
  std::shared_ptr<BodyBreakWatch> watch;
  if (access.client) {
    watch = std::make_shared<BodyBreakWatch>(access.client);
    watched.client = watch;
  }
  for (std::size_t page = 0; page < MISTRAL_VOICE_PAGES_MAX; ++page) {
    // The offset counts voices, not pages: page 2 asks for limit=100 and offset=200.
    HttpRequest request = list_request(access, access.urls.mistral + "/audio/voices?limit=" + std::to_string(MISTRAL_VOICE_PAGE) +
                                           "&offset=" + std::to_string(MISTRAL_VOICE_PAGE * page),
                                       bearer(key));
    auto response = co_await send_provider_request(watched, std::move(request), key);
    if (!response.ok()) {
      // On page 0 nothing has been collected yet, so every failure is returned. Later, only a body
      // that broke off is an error; otherwise the voices gathered so far are the answer.
      if (page == 0 || (watch && watch->broke())) co_return err(std::move(response).error());
      break;
    }
    auto read = parse_answer<tts::VoicePage>(response->body, key);
    if (!read.ok()) co_return err(std::move(read).error());
    tts::VoicePage got = std::move(read).value();
    const std::size_t count = got.items.size();
    for (auto& v : got.items) voices.push_back(std::move(v));
    // A page that is not full is the last: 250 voices come as 100, 100 and 50, and no fourth
    // request is made.
    if (count < MISTRAL_VOICE_PAGE) break;
    // Spares the extra request when the last page is exactly full: with total_pages 2 the loop
    // stops after page 1, as 1 + 1 >= 2.
    if (got.total_pages && page + 1 >= *got.total_pages) break;
  }
  co_return voices;
}

std::optional<std::string> choose_mistral_voice(const std::vector<mistral::Voice>& voices, ResponseLanguage language) {
  if (voices.empty()) return std::nullopt;
  const std::string_view code = language_code(language);
  // This pass must finish before the next begins, so that a later voice speaking the language
  // beats an earlier one that does not.
  for (const auto& v : voices) {
    if (is_custom(v)) continue;
    for (const auto& entry : v.languages) {
      std::string lower = text::to_lower(entry);
      // Only the first two letters count, after lowering: "EN-gb" and "en_us" both match "en". The
      // size test passes over entries too short to hold a code.
      if (lower.size() >= 2 && std::string_view(lower).substr(0, 2) == code) return v.id;
    }
  }
  for (const auto& v : voices) {
    if (!is_custom(v)) return v.id;
  }
  // Reached when all voices are custom; the list is not empty here, so front() is valid.
  return voices.front().id;
}

boost::asio::awaitable<Result<std::string, ProviderError>> pick_mistral_voice(const ProviderAccess& access,
                                                                             std::string key,
                                                                             ResponseLanguage language) {
  auto voices = co_await mistral_list_voices(access, key);
  if (!voices.ok()) co_return err(std::move(voices).error());
  auto chosen = choose_mistral_voice(voices.value(), language);
  // An account without voices is an error here, although the listing itself succeeds with an empty
  // list.
  if (!chosen) co_return err(ProviderError::bad_answer("Mistral lists no voice"));
  co_return std::move(*chosen);
}

boost::asio::awaitable<Result<std::string, ProviderError>> pick_mistral_voice(const ProviderAccess& access,
                                                                             std::string key, std::string text) {
  co_return co_await pick_mistral_voice(access, std::move(key), guess_language(text));
}

std::vector<VoiceEntry> openai_voices() { return voice_entries(OPENAI_VOICES); }
std::vector<VoiceEntry> gemini_voices() { return voice_entries(GEMINI_VOICES); }

boost::asio::awaitable<Result<std::vector<VoiceEntry>, ProviderError>> elevenlabs_list_voices(
    const ProviderAccess& access, std::string key) {
  HttpRequest request = list_request(access, access.urls.elevenlabs + "/voices", HttpHeader{"xi-api-key", key});
  auto list = co_await fetch_answer<ElevenLabsList>(access, std::move(request), key);
  if (!list.ok()) co_return err(std::move(list).error());
  co_return elevenlabs::elevenlabs_voice_entries(std::move(list->voices));
}

boost::asio::awaitable<Result<std::vector<VoiceEntry>, ProviderError>> google_list_voices(
    const ProviderAccess& access, std::string key) {
  HttpRequest request = list_request(access, access.urls.google_tts + "/voices", HttpHeader{"x-goog-api-key", key});
  auto list = co_await fetch_answer<GoogleList>(access, std::move(request), key);
  if (!list.ok()) co_return err(std::move(list).error());
  std::vector<std::string> names;
  for (auto& v : list->voices) names.push_back(std::move(v.name));
  names = google::keep_google_voice_names(std::move(names));
  // Sorted after the filter, so the list has a steady order whatever order the service answers in.
  std::sort(names.begin(), names.end());
  std::vector<VoiceEntry> out;
  for (auto& n : names) out.push_back({n, n});
  co_return out;
}

boost::asio::awaitable<Result<std::vector<VoiceEntry>, ProviderError>> list_tts_voices(
    TtsProvider provider, std::string key, const ProviderAccess& access) {
  switch (provider) {
    case TtsProvider::OpenAi: co_return openai_voices();
    case TtsProvider::Gemini: co_return gemini_voices();
    case TtsProvider::ElevenLabs: co_return co_await elevenlabs_list_voices(access, std::move(key));
    case TtsProvider::Google: co_return co_await google_list_voices(access, std::move(key));
    // Mistral leaves the switch to be handled below, where its voices are fetched and then turned
    // into entries.
    case TtsProvider::Mistral: break;
  }
  auto voices = co_await mistral_list_voices(access, std::move(key));
  if (!voices.ok()) co_return err(std::move(voices).error());
  co_return mistral::mistral_voice_entries(std::move(voices).value());
}

}  // namespace talvio
