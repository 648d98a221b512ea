/*
 * Turns a text into an audio clip through web requests to ElevenLabs, Gemini, Google or Mistral.
 * Each coroutine settles the voice, builds a JSON body, has post_json wrap it with the shared time
 * and size limits, adds its key header and awaits the answer. ElevenLabs answers with WAV bytes
 * and goes through send_elevenlabs_request; the other three answer with JSON holding base64 audio,
 * which fetch_answer reads and decode_base64 unpacks. The only state carried from one call to the
 * next is the caller's list of ElevenLabs request ids.
 */
#include "tts/http_clients.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "audio/decode.hpp"
#include "json/writer.hpp"
#include "providers/answer.hpp"
#include "providers/google.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"
#include "tts/mod.hpp"
#include "tts/voices.hpp"

// g++ 12 inlines the coroutine frame's sized operator delete next to the
// default operator new and then warns about its own pairing; the frame is
// allocated and freed by Asio's matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {

namespace tts {

// Takes the answer by value so that the audio strings, which can be large, are moved out instead
// of copied. Missing candidates, content or parts count as empty, so the result is an empty list
// and not an error; synthesize_gemini turns that into no_answer.
std::vector<InlineData> flatten_answer_parts(GeminiAnswer answer) {
  std::vector<InlineData> out;
  if (!answer.candidates) return out;
  for (auto& candidate : *answer.candidates) {
    if (!candidate.content || !candidate.content->parts) continue;
    for (auto& part : *candidate.content->parts) {
      if (part.inline_data) out.push_back(std::move(*part.inline_data));
    }
  }
  return out;
}

// Works byte by byte, so a UTF-8 character becomes one escape for each of its bytes: "ü" is C3 BC
// and comes out as %C3%BC. A slash becomes %2F, which keeps a voice id from adding a segment to
// the path.
std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." would be read as dot segments and move the request to
  // another path.
  const bool dots_only = text == "." || text == "..";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '~' || (c == '.' && !dots_only);
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tts

namespace {

using Json = nlohmann::json;  // keys in ascending byte order

// The url is used as given, so callers encode variable parts beforehand, and they add the key
// header to the returned request. dump() throws on strings that are not valid UTF-8, so the text
// put into body has to be valid already.
HttpRequest post_json(const ProviderAccess& access, std::string url, const Json& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = RawBody{"application/json", body.dump()};
  request.timeout = TTS_REQUEST_TIMEOUT;
  request.max_body_bytes = access.limits.speech;
  return request;
}

// A header value kept as text: visible ASCII, spaces and tabs only.
bool is_header_text(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}

Result<std::string, ProviderError> decode_base64(std::string_view text) {
  auto bytes = text::base64_decode_to_string(text);
  if (!bytes.ok()) return err(ProviderError::bad_answer(bytes.error().message));
  return std::move(bytes).value();
}

// As send_provider_request, except that a body that breaks off after a
// success status is Network whatever the cause, a time-out included.
boost::asio::awaitable<Result<HttpResponse, ProviderError>> send_elevenlabs_request(const ProviderAccess& access,
                                                                                   HttpRequest request,
                                                                                   std::string key) {
  HttpClientPtr client = access.client;
  if (!client) co_return err(ProviderError::network("no HTTP client is set up"));
  // Tested before the request goes out, so a key that cannot stand in a header is reported as
  // invalid without any traffic.
  if (!key_fits_header(key)) co_return err(ProviderError::invalid_key());
  auto answer = co_await client->perform(std::move(request));
  if (!answer.ok()) {
    const HttpFailure& failure = answer.error();
    const bool success = failure.status >= 200 && failure.status <= 299;
    // An oversized body keeps its own error when the status was a success or none arrived. With an
    // error status, say 401, the status tells more than the size and is classified below.
    if (failure.kind == HttpFailure::Kind::TooLarge && (success || failure.status == 0)) {
      co_return err(provider_error_from_transport(failure));
    }
    if (success) co_return err(ProviderError::network(failure.text));
    // The body did not arrive in full, so the status is classified with an empty text in its
    // place.
    if (failure.status != 0) co_return err(classify_provider_failure(failure.status, "", key));
    co_return err(provider_error_from_transport(failure));
  }
  HttpResponse response = std::move(answer).value();
  if (response.status >= 200 && response.status <= 299) co_return response;
  co_return err(classify_provider_failure(response.status, text::decode_utf8_lossy(response.body), key));
}

}  // namespace

boost::asio::awaitable<Result<AudioClip, ProviderError>> synthesize_elevenlabs(std::string text, std::string voice,
                                                                              const ProviderAccess& access,
                                                                              std::string key,
                                                                              std::vector<std::string>& request_ids) {
  if (voice.empty()) voice = ELEVENLABS_DEFAULT_VOICE;
  Json body = {{"text", text},
               {"model_id", ELEVENLABS_TTS_MODEL},
               {"voice_settings", {{"stability", 0.5}, {"similarity_boost", 0.75}, {"style", 0}, {"use_speaker_boost", true}}}};
  if (!request_ids.empty()) {
    Json ids = Json::array();
    // Only the newest ids are sent. With five stored, from is 5 - 3 = 2 and indexes 2, 3 and 4 go
    // out, oldest first. The size test keeps the unsigned subtraction from wrapping when there are
    // fewer than three.
    const std::size_t from = request_ids.size() > PREVIOUS_REQUEST_IDS_MAX ? request_ids.size() - PREVIOUS_REQUEST_IDS_MAX : 0;
    for (std::size_t i = from; i < request_ids.size(); ++i) ids.push_back(request_ids[i]);
    body["previous_request_ids"] = std::move(ids);
  }
  HttpRequest request =
      post_json(access, access.urls.elevenlabs + "/text-to-speech/" + tts::path_segment(voice) + "?output_format=wav_24000", body);
  request.headers.push_back({"xi-api-key", key});
  request.headers.push_back({"accept", "audio/wav"});
  auto response = co_await send_elevenlabs_request(access, std::move(request), key);
  if (!response.ok()) co_return err(std::move(response).error());
  std::optional<std::string> id = response->header("request-id");
  // An unfit id is dropped without failing the clip; it is then not added to the list.
  if (id && !is_header_text(*id)) id.reset();
  auto clip = decode_wav_bytes(response->body, speech_answer_limit());
  if (!clip.ok()) co_return err(std::move(clip).error());
  // Added only once the audio has decoded, so the id of an answer whose WAV was unreadable is not
  // sent as a previous one.
  if (id) request_ids.push_back(std::move(*id));
  co_return std::move(clip).value();
}

boost::asio::awaitable<Result<AudioClip, ProviderError>> synthesize_gemini(std::string text, std::string voice,
                                                                          const ProviderAccess& access,
                                                                          std::string key) {
  bool known = false;
  // A voice not in the table, an empty one included, is replaced by the first entry. The
  // comparison is exact, so "puck" is unknown and becomes Kore.
  for (auto v : GEMINI_VOICES) known = known || v == voice;
  if (!known) voice = GEMINI_VOICES[0];
  // Arrays are spelled out with Json::array because nlohmann decides from the shape of nested
  // braces whether they mean an object or an array, and a list of pairs that each start with a
  // string becomes an object.
  Json body = {{"contents", Json::array({{{"parts", Json::array({{{"text", text}}})}}})},
               {"generationConfig",
                {{"responseModalities", Json::array({"AUDIO"})}, {"speechConfig", {{"voiceConfig", {{"voice", voice}}}}}}}};
  HttpRequest request =
      post_json(access, access.urls.gemini + "/models/" + std::string(GEMINI_TTS_MODEL) + ":generateContent", body);
  request.headers.push_back({"x-goog-api-key", key});
  auto answer = co_await fetch_answer<tts::GeminiAnswer>(access, std::move(request), key);
  if (!answer.ok()) co_return err(std::move(answer).error());
  std::vector<tts::InlineData> parts = tts::flatten_answer_parts(std::move(answer).value());
  if (parts.empty()) co_return err(ProviderError::no_answer());
  auto bytes = decode_base64(parts.front().data);
  if (!bytes.ok()) co_return err(std::move(bytes).error());
  const std::string mime = parts.front().mime_type.value_or("");
  // The bytes are tested as well as the label, so WAV sent with a missing or different MIME type
  // still reaches the WAV decoder. compare copes with fewer than four bytes and reports them as
  // unequal.
  if (mime.find("wav") != std::string::npos || bytes->compare(0, 4, "RIFF") == 0) {
    co_return decode_wav_bytes(bytes.value(), speech_answer_limit());
  }
  // From here the bytes are taken as bare 16-bit samples without a header, so the rate can only
  // come from the MIME type.
  auto rate = pcm_rate_from_mime(mime);
  if (!rate.ok()) co_return err(std::move(rate).error());
  // Checked before the samples are made, let alone converted.
  if (auto checked = check_speech_clip(bytes->size() / 2, *rate); !checked.ok()) co_return err(std::move(checked).error());
  co_return pcm16_to_clip(bytes.value(), *rate);
}

boost::asio::awaitable<Result<AudioClip, ProviderError>> synthesize_google(std::string text, std::string voice,
                                                                          float speed, const ProviderAccess& access,
                                                                          std::string key) {
  if (!google::has_locale_prefix(voice)) voice = GOOGLE_DEFAULT_VOICE;
  // Finds the second hyphen, which ends the language code: in "de-DE-Neural2-A" the hyphens are at
  // 2 and 5, so the first five characters, "de-DE", are sent.
  const std::size_t second = voice.find('-', voice.find('-') + 1);
  const std::string language = voice.substr(0, second);
  // The 32-bit rate in its shortest form, so 1.1 is sent as 1.1. Read back
  // with from_chars: unlike stod it ignores the process locale, which under
  // a decimal comma would make 1.25 a 1.
  const float clamped = clamp_speaking_rate(speed);
  const std::string shortest = json::format_f32(clamped);
  // The widened float, about 1.10000002 for 1.1, is only a fallback: from_chars leaves rate
  // untouched if it fails.
  double rate = static_cast<double>(clamped);
  std::from_chars(shortest.data(), shortest.data() + shortest.size(), rate);
  Json body = {{"input", {{"text", text}}},
               {"voice", {{"languageCode", language}, {"name", voice}}},
               {"audioConfig", {{"audioEncoding", "LINEAR16"}, {"speakingRate", rate}}}};
  HttpRequest request = post_json(access, access.urls.google_tts + "/text:synthesize", body);
  request.headers.push_back({"x-goog-api-key", key});
  auto answer = co_await fetch_answer<tts::GoogleAnswer>(access, std::move(request), key);
  if (!answer.ok()) co_return err(std::move(answer).error());
  if (!answer->audio_content) co_return err(ProviderError::no_answer());
  auto bytes = decode_base64(*answer->audio_content);
  if (!bytes.ok()) co_return err(std::move(bytes).error());
  co_return decode_wav_bytes(bytes.value(), speech_answer_limit());
}

boost::asio::awaitable<Result<AudioClip, ProviderError>> synthesize_mistral(std::string text, std::string voice,
                                                                           const ProviderAccess& access,
                                                                           std::string key) {
  if (voice.empty()) {
    // Finding a voice is awaited first and its failure ends the call, so no speech request goes
    // out without a picked voice.
    auto picked = co_await pick_mistral_voice(access, key, text);
    if (!picked.ok()) co_return err(std::move(picked).error());
    voice = std::move(picked).value();
  }
  Json body = {{"model", MISTRAL_TTS_MODEL}, {"input", text}, {"voice_id", voice}, {"response_format", "wav"}};
  HttpRequest request = post_json(access, access.urls.mistral + "/audio/speech", body);
  request.headers.push_back({"authorization", "Bearer " + key});
  auto answer = co_await fetch_answer<tts::MistralAnswer>(access, std::move(request), key);
  if (!answer.ok()) co_return err(std::move(answer).error());
  if (!answer->audio_data) co_return err(ProviderError::no_answer());
  auto bytes = decode_base64(*answer->audio_data);
  if (!bytes.ok()) co_return err(std::move(bytes).error());
  co_return decode_wav_bytes(bytes.value(), speech_answer_limit());
}

}  // namespace talvio
