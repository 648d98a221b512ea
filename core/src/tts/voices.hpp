// Voices: the stored choice or a service's default (voice_for), the
// automatic Mistral voice for a text's language, and the voice lists the
// page offers (fixed for OpenAI and Gemini, fetched for the others).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "llm/language.hpp"
#include "providers/answer.hpp"
#include "providers/http.hpp"
#include "providers/mistral.hpp"
#include "providers/provider.hpp"
#include "util/result.hpp"

namespace talvio {

inline constexpr std::size_t MISTRAL_VOICE_PAGE = 100;
inline constexpr std::size_t MISTRAL_VOICE_PAGES_MAX = 10;

namespace tts {

struct VoicePage {
  std::vector<mistral::Voice> items;
  std::optional<std::uint64_t> total_pages;
};
inline auto json_record(json::tag_t<VoicePage>) {
  return json::record<VoicePage>("VoicePage", json::field_or("items", &VoicePage::items),
                                 json::field("total_pages", &VoicePage::total_pages));
}

}  // namespace tts

// The stored voice for the provider when it is not empty, else the
// provider's default (the empty text for Mistral: chosen by the text).
std::string voice_for(const std::map<std::string, std::string>& voices, TtsProvider provider);

// Every voice of the account, page by page (at most 10 pages of 100). A
// request after the first page that is not answered with success ends the
// listing without an error; a body that cannot be read, or read as a page,
// is an error on every page.
boost::asio::awaitable<Result<std::vector<mistral::Voice>, ProviderError>> mistral_list_voices(
    const ProviderAccess& access, std::string key);

// The first voice (not "custom") that speaks the language, else the first
// that is not "custom", else the first; none for an empty list.
std::optional<std::string> choose_mistral_voice(const std::vector<mistral::Voice>& voices, ResponseLanguage language);

boost::asio::awaitable<Result<std::string, ProviderError>> pick_mistral_voice(const ProviderAccess& access,
                                                                             std::string key, std::string text);
// The same for a text whose language the caller has already guessed (off the
// runtime's workers, for a long text).
boost::asio::awaitable<Result<std::string, ProviderError>> pick_mistral_voice(const ProviderAccess& access,
                                                                             std::string key,
                                                                             ResponseLanguage language);

std::vector<VoiceEntry> openai_voices();
std::vector<VoiceEntry> gemini_voices();
boost::asio::awaitable<Result<std::vector<VoiceEntry>, ProviderError>> elevenlabs_list_voices(
    const ProviderAccess& access, std::string key);
boost::asio::awaitable<Result<std::vector<VoiceEntry>, ProviderError>> google_list_voices(
    const ProviderAccess& access, std::string key);
boost::asio::awaitable<Result<std::vector<VoiceEntry>, ProviderError>> list_tts_voices(
    TtsProvider provider, std::string key, const ProviderAccess& access);

}  // namespace talvio
