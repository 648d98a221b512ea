// The four HTTPS speech clients (ElevenLabs, Gemini, Google, Mistral).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/audio_clip.hpp"
#include "json/record.hpp"
#include "providers/http.hpp"
#include "providers/provider_error.hpp"
#include "util/result.hpp"

namespace talvio {

inline constexpr const char* ELEVENLABS_TTS_MODEL = "eleven_multilingual_v2";
inline constexpr const char* ELEVENLABS_DEFAULT_VOICE = "EXAVITQu4vr4xnSDxMaL";
// How many of the newest request ids go into one ElevenLabs request; older ones stay in the
// caller's list.
inline constexpr std::size_t PREVIOUS_REQUEST_IDS_MAX = 3;
inline constexpr const char* GEMINI_TTS_MODEL = "gemini-3.8-flash-tts";
// The first entry doubles as the fallback for unknown names. The size has to match the number of
// names: a larger one would pad the array with empty entries, and an empty voice would then count
// as known.
inline constexpr std::array<std::string_view, 30> GEMINI_VOICES = {
    "Kore",     "Aoede",      "Zephyr",   "Leda",       "Achernar",  "Sulafat",       "Despina",   "Erinome",
    "Vindemiatrix", "Laomedeia", "Callirrhoe", "Autonoe", "Puck",   "Charon",        "Fenrir",    "Orus",
    "Iapetus",  "Gacrux",     "Schedar",  "Rasalgethi", "Umbriel",   "Alnilam",       "Algieba",   "Algenib",
    "Enceladus", "Achird",    "Zubenelgenubi", "Sadachbia", "Sadaltager", "Pulcherrima"};
// Has to start with a language and region itself, since synthesize_google cuts the languageCode
// "de-DE" out of it.
inline constexpr const char* GOOGLE_DEFAULT_VOICE = "de-DE-Neural2-A";
inline constexpr const char* MISTRAL_TTS_MODEL = "voxtral-mini-tts-3-0";

namespace tts {

// Base64 audio and its label. Without a MIME type the audio is read as WAV if it starts with RIFF,
// otherwise as bare samples at the default rate.
struct InlineData {
  std::string data;
  std::optional<std::string> mime_type;
};
// Optional because a part can hold something other than inline data; flatten_answer_parts skips
// those.
struct SpeechPart {
  std::optional<InlineData> inline_data;
};
struct Content {
  std::optional<std::vector<SpeechPart>> parts;
};
struct Candidate {
  std::optional<Content> content;
};
// The audio lies under candidates, content, parts and inlineData. Each of these levels can be
// absent, which flatten_answer_parts treats as nothing found.
struct GeminiAnswer {
  std::optional<std::vector<Candidate>> candidates;
};
struct GoogleAnswer {
  std::optional<std::string> audio_content;
};
struct MistralAnswer {
  std::optional<std::string> audio_data;
};

// The strings in these records are the keys of the provider's JSON and have to match it exactly,
// whatever the C++ members are called.
inline auto json_record(json::tag_t<InlineData>) {
  return json::record<InlineData>("InlineData", json::field("data", &InlineData::data),
                                  json::field("mimeType", &InlineData::mime_type));
}
inline auto json_record(json::tag_t<SpeechPart>) {
  return json::record<SpeechPart>("Part", json::field("inlineData", &SpeechPart::inline_data));
}
inline auto json_record(json::tag_t<Content>) {
  return json::record<Content>("Content", json::field("parts", &Content::parts));
}
inline auto json_record(json::tag_t<Candidate>) {
  return json::record<Candidate>("Candidate", json::field("content", &Candidate::content));
}
inline auto json_record(json::tag_t<GeminiAnswer>) {
  return json::record<GeminiAnswer>("Answer", json::field("candidates", &GeminiAnswer::candidates));
}
inline auto json_record(json::tag_t<GoogleAnswer>) {
  return json::record<GoogleAnswer>("Answer", json::field("audioContent", &GoogleAnswer::audio_content));
}
inline auto json_record(json::tag_t<MistralAnswer>) {
  return json::record<MistralAnswer>("Answer", json::field("audio_data", &MistralAnswer::audio_data));
}

// The parts that carry audio, in order over all candidates.
std::vector<InlineData> flatten_answer_parts(GeminiAnswer answer);

// One path segment, percent-encoded.
std::string path_segment(std::string_view text);

}  // namespace tts

// Reads the ids of earlier clips from request_ids and appends the new one, so calls that share a
// list have to run one after another. The list and access are held by reference and must outlive
// the awaited call.
boost::asio::awaitable<Result<AudioClip, ProviderError>> synthesize_elevenlabs(std::string text, std::string voice,
                                                                              const ProviderAccess& access,
                                                                              std::string key,
                                                                              std::vector<std::string>& request_ids);
boost::asio::awaitable<Result<AudioClip, ProviderError>> synthesize_gemini(std::string text, std::string voice,
                                                                          const ProviderAccess& access,
                                                                          std::string key);
// A speed outside 0.25 to 4 is clamped before it is sent, and a voice without a locale prefix is
// replaced by the default.
boost::asio::awaitable<Result<AudioClip, ProviderError>> synthesize_google(std::string text, std::string voice,
                                                                          float speed, const ProviderAccess& access,
                                                                          std::string key);
// An empty voice is allowed and makes the call choose one first, with the text as input.
boost::asio::awaitable<Result<AudioClip, ProviderError>> synthesize_mistral(std::string text, std::string voice,
                                                                           const ProviderAccess& access,
                                                                           std::string key);

}  // namespace talvio
