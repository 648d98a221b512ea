/*
 * Drives the speech clients and voice lists against a fake provider server and checks both sides:
 * the exact request sent, and the clip, list or typed error made from the reply. A test sets a
 * reply with server.on, runs a call to its end through speak or list, then reads the recorded
 * requests. A reply stays in force until another is set for the same method and path, while
 * requests pile up until clear_requests. The last tests cover voice choice and paging, and some
 * helpers are called directly without a server.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "testing/sanitizers.hpp"
#include "providers/support.hpp"
#include "reader_support.hpp"
#include "testing/silent_flac.hpp"
#include "text/base64.hpp"
#include "tts/http_clients.hpp"
#include "tts/mod.hpp"
#include "tts/openai.hpp"
#include "tts/voices.hpp"

namespace talvio::test {
namespace {

using testing::FakeProviderServer;
using testing::FakeReply;
using Json = nlohmann::ordered_json;

std::string b64(std::string_view bytes) { return text::base64_encode(bytes); }

class Clients : public ::testing::Test {
 protected:
  FakeProviderServer server;
  // access is built from server, so server must be declared first; members are initialised in the
  // order of declaration.
  ProviderAccess access = access_to(server);
  // The request ids gathered over the calls of one test. synthesize appends to it and sends its
  // latest entries back to ElevenLabs, so what one call leaves here shapes the next request.
  std::vector<std::string> ids;

  // Blocks until the synthesis has finished. The default empty voice handling is left to the
  // client: callers pass "" to get the provider's own choice.
  Result<AudioClip, ProviderError> speak(TtsProvider p, std::string text, std::string voice, float speed = 1.0f,
                                         std::string key = "k") {
    return run_sync(synthesize(p, std::move(text), std::move(voice), speed, access, std::move(key), ids));
  }
};

// An empty voice puts the default voice id into the path. The first body has no
// previous_request_ids, because ids is still empty at that point.
TEST_F(Clients, ElevenLabsRequestAndRequestIds) {
  const std::string path = "/v1/text-to-speech/EXAVITQu4vr4xnSDxMaL";
  server.on("POST", path, FakeReply{200, {{"request-id", "r1"}}, speech_wav(100)});
  auto clip = speak(TtsProvider::ElevenLabs, "Hallo", "");
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(clip->rate, 24000u);
  auto r = server.requests().at(0);
  EXPECT_EQ(r.target, path + "?output_format=wav_24000");
  EXPECT_EQ(r.header("xi-api-key"), "k");
  EXPECT_EQ(r.header("accept"), "audio/wav");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"model_id":"eleven_multilingual_v2","text":"Hallo","voice_settings":{"similarity_boost":0.75,)"
            R"("stability":0.5,"style":0,"use_speaker_boost":true}})");
  EXPECT_EQ(ids, (std::vector<std::string>{"r1"}));

  // Of five earlier ids just the last three are sent. The voice v/1 must stay one path segment, so
  // its slash travels as %2F.
  ids = {"a", "b", "c", "d", "e"};
  server.clear_requests();
  server.on("POST", "/v1/text-to-speech/v%2F1", FakeReply{200, {{"request-id", "bad\x7F"}}, speech_wav(10)});
  ASSERT_TRUE(speak(TtsProvider::ElevenLabs, "x", "v/1").ok());
  EXPECT_EQ((*server.requests().at(0).json)["previous_request_ids"], Json::array({"c", "d", "e"}));
  EXPECT_EQ(ids.size(), 5u);  // a value that is not text adds nothing

  // An empty header value still counts as text and is appended, which takes ids from five entries
  // to six.
  server.on("POST", "/v1/text-to-speech/v%2F1", FakeReply{200, {{"request-id", ""}}, speech_wav(10)});
  ASSERT_TRUE(speak(TtsProvider::ElevenLabs, "x", "v/1").ok());
  EXPECT_EQ(ids.back(), "");

  // A WAV without samples fails and adds nothing.
  server.on("POST", "/v1/text-to-speech/v%2F1", FakeReply{200, {{"request-id", "r9"}}, speech_wav(0)});
  auto empty = speak(TtsProvider::ElevenLabs, "x", "v/1");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, ProviderError::Kind::NoAnswer);
  EXPECT_EQ(ids.size(), 6u);
}

// The success status arrived but the body broke off, which counts as a Network failure and not as
// an unreadable answer. Neither this nor the 429 reply adds a request id.
TEST_F(Clients, ElevenLabsBodyCutOffIsNetwork) {
  const std::string path = "/v1/text-to-speech/EXAVITQu4vr4xnSDxMaL";
  server.on("POST", path, FakeReply::cut_body(200, speech_wav(1000)));
  auto cut = speak(TtsProvider::ElevenLabs, "x", "");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, ProviderError::Kind::Network);
  server.on("POST", path, FakeReply::json(R"({"detail":{"message":"too many"}})", 429));
  EXPECT_EQ(speak(TtsProvider::ElevenLabs, "x", "").error().kind, ProviderError::Kind::RateLimited);
  EXPECT_TRUE(ids.empty());
}

TEST_F(Clients, ElevenLabsPathSegmentKeepsLettersAndDigits) {
  EXPECT_EQ(tts::path_segment("AbC123"), "AbC123");
  EXPECT_EQ(tts::path_segment("a b/c?d#e"), "a%20b%2Fc%3Fd%23e");
  // Left as they are, two dots would read as a step up to the parent path, so dots are encoded as
  // well.
  EXPECT_EQ(tts::path_segment(".."), "%2E%2E");
}

TEST_F(Clients, GeminiRequestVoiceAndAudioForms) {
  const std::string path = "/v1beta/models/gemini-3.8-flash-tts:generateContent";
  // Builds an answer whose first part is plain text and whose second holds the sound, so the
  // client has to look past a part without inlineData. Without mime the mimeType key is left out
  // altogether.
  auto answer = [](std::string data, std::optional<std::string> mime) {
    Json inline_data{{"data", b64(data)}};
    if (mime) inline_data["mimeType"] = *mime;
    return Json{{"candidates", Json::array({{{"content", {{"parts", Json::array({{{"text", "x"}}, {{"inlineData", inline_data}}})}}}}})}}.dump();
  };
  // The length is given because the literal contains a zero byte, which would otherwise end the
  // string. The five bytes are the little-endian samples 1 and 32767 plus one odd byte, which is
  // dropped; 32767 becomes 1.0.
  std::string pcm5("\x01\x00\xFF\x7F\x05", 5);
  server.on("POST", path, FakeReply::json(answer(pcm5, "audio/L16;codec=pcm; rate=16000")));
  // Voice names are matched with their case: puck is not a known voice and is replaced by Kore,
  // while Puck below is sent unchanged.
  auto clip = speak(TtsProvider::Gemini, "Hi", "puck");
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(clip->rate, 16000u);
  ASSERT_EQ(clip->samples.size(), 2u);
  EXPECT_FLOAT_EQ(clip->samples[1], 1.0f);
  auto r = server.requests().at(0);
  EXPECT_EQ(r.header("x-goog-api-key"), "k");
  EXPECT_EQ(r.body,
            R"({"contents":[{"parts":[{"text":"Hi"}]}],"generationConfig":{"responseModalities":["AUDIO"],)"
            R"("speechConfig":{"voiceConfig":{"voice":"Kore"}}}})");
  server.clear_requests();
  ASSERT_TRUE(speak(TtsProvider::Gemini, "Hi", "Puck").ok());
  EXPECT_EQ((*server.requests().at(0).json)["generationConfig"]["speechConfig"]["voiceConfig"]["voice"], "Puck");

  struct Case {
    std::string body;
    std::optional<ProviderError::Kind> error;
    std::uint32_t rate = 0;
  };
  // Bytes that form a WAV are taken as one whatever the mime type says; others are raw 16-bit
  // samples at the labelled rate, or at 24000 without a usable one. The limit is exact: 1000 Hz
  // times 600 s times 2 bytes is 1200000 bytes, which passes, and one sample more is refused.
  // Missing sound is NoAnswer, whereas sound or JSON that cannot be decoded, such as YQ without
  // its padding, is BadAnswer.
  const Case cases[] = {
      {answer(speech_wav(10, 22050), "audio/wav"), std::nullopt, 22050},
      {answer(speech_wav(10, 22050), "audio/WAV"), std::nullopt, 22050},  // RIFF still decides
      {answer(speech_wav(10, 22050), std::nullopt), std::nullopt, 22050},
      {answer("abcd", std::nullopt), std::nullopt, 24000},
      {answer("abcd", "audio/pcm;rate=0"), std::nullopt, 24000},
      {answer("abcd", "audio/pcm;rate=-5;rate=22050"), std::nullopt, 22050},
      {answer("a", "audio/pcm"), ProviderError::Kind::NoAnswer},
      // A rate no decoder takes, and sound longer than a part can be, are
      // refused before the samples exist.
      {answer("abcd", "audio/L16;codec=pcm;rate=1"), ProviderError::Kind::BadAnswer},
      {answer(std::string(1000 * 600 * 2 + 2, 'a'), "audio/pcm;rate=1000"), ProviderError::Kind::BadAnswer},
      {answer(std::string(1000 * 600 * 2, 'a'), "audio/pcm;rate=1000"), std::nullopt, 1000},
      {answer(testing::pcm16_wav(std::string(20, 'a'), 800000), "audio/wav"), ProviderError::Kind::BadAnswer},
      {answer(testing::pcm16_wav(std::string(1000 * 600 * 2 + 2, 'a'), 1000), "audio/wav"), ProviderError::Kind::BadAnswer},
      {R"({"candidates":[]})", ProviderError::Kind::NoAnswer},
      {"{}", ProviderError::Kind::NoAnswer},
      {R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"x"}}]}}]})", ProviderError::Kind::BadAnswer},
      {R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":"YQ"}}]}}]})", ProviderError::Kind::BadAnswer},
      {"{} x", ProviderError::Kind::BadAnswer},
  };
  for (const auto& c : cases) {
    server.on("POST", path, FakeReply::json(c.body));
    auto got = speak(TtsProvider::Gemini, "Hi", "");
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.body;
      EXPECT_EQ(got.error().kind, *c.error) << c.body;
    } else {
      // The streamed operands are evaluated only when the assertion fails, so error() is not
      // called on a successful result.
      ASSERT_TRUE(got.ok()) << c.body << got.error().message();
      EXPECT_EQ(got->rate, c.rate) << c.body;
    }
  }
}

TEST_F(Clients, GoogleRequestVoiceAndSpeed) {
  server.on("POST", "/v1/text:synthesize", FakeReply::json(Json{{"audioContent", b64(speech_wav(10))}}.dump()));
  // A bare language code is a valid choice and is completed to that language's Neural2-A voice.
  ASSERT_TRUE(speak(TtsProvider::Google, "Hallo", "de-DE", 1.1f).ok());
  auto r = server.requests().at(0);
  EXPECT_EQ(r.header("x-goog-api-key"), "k");
  // The rate must appear as 1.1. The float widened to double would be written as
  // 1.100000023841858.
  EXPECT_EQ(r.body,
            R"({"audioConfig":{"audioEncoding":"LINEAR16","speakingRate":1.1},"input":{"text":"Hallo"},)"
            R"("voice":{"languageCode":"de-DE","name":"de-DE-Neural2-A"}})");
  server.clear_requests();
  // The language code is taken from the first two pieces of the voice name, and a speed of 10 is
  // sent as 4.
  ASSERT_TRUE(speak(TtsProvider::Google, "Hi", "en-GB-Wavenet-B", 10.0f).ok());
  EXPECT_EQ((*server.requests().at(0).json)["voice"]["languageCode"], "en-GB");
  EXPECT_EQ((*server.requests().at(0).json)["audioConfig"]["speakingRate"], 4.0);

  struct Rate {
    float in, out;
  };
  // Finite speeds are clamped to 0.25 through 4. NaN and infinity become the normal speed 1
  // instead; NaN fails every comparison, so a plain clamp could not be relied on to catch it.
  for (Rate c : {Rate{NAN, 1.0f}, Rate{0.1f, 0.25f}, Rate{10.0f, 4.0f}, Rate{1.25f, 1.25f}, Rate{INFINITY, 1.0f}}) {
    EXPECT_EQ(clamp_speaking_rate(c.in), c.out) << c.in;
  }
  server.on("POST", "/v1/text:synthesize", FakeReply::json("{}"));
  EXPECT_EQ(speak(TtsProvider::Google, "Hi", "").error().kind, ProviderError::Kind::NoAnswer);
  // A missing audioContent is NoAnswer, but one that is present and cannot be decoded is
  // BadAnswer.
  server.on("POST", "/v1/text:synthesize", FakeReply::json(R"({"audioContent":"not base64"})"));
  EXPECT_EQ(speak(TtsProvider::Google, "Hi", "").error().kind, ProviderError::Kind::BadAnswer);
}

TEST_F(Clients, MistralRequestAndErrors) {
  server.on("POST", "/v1/audio/speech", FakeReply::json(mistral_audio(10)));
  ASSERT_TRUE(speak(TtsProvider::Mistral, "Hola", "my voice").ok());
  auto r = server.requests().at(0);
  EXPECT_EQ(r.header("authorization"), "Bearer k");
  EXPECT_EQ(r.body, R"({"input":"Hola","model":"voxtral-mini-tts-3-0","response_format":"wav","voice_id":"my voice"})");
  server.on("POST", "/v1/audio/speech", FakeReply::json("{}"));
  EXPECT_EQ(speak(TtsProvider::Mistral, "Hola", "v").error().kind, ProviderError::Kind::NoAnswer);
  // The service's own message is taken out of the error body and kept in text, next to the kind
  // derived from the status.
  server.on("POST", "/v1/audio/speech", FakeReply::json(R"({"error":{"message":"busy"}})", 503));
  auto busy = speak(TtsProvider::Mistral, "Hola", "v");
  EXPECT_EQ(busy.error().kind, ProviderError::Kind::Overloaded);
  EXPECT_EQ(busy.error().text, "busy");

  // An empty voice is chosen from the account's voices first.
  server.clear_requests();
  server.on("POST", "/v1/audio/speech", FakeReply::json(mistral_audio(10)));
  server.on("GET", "/v1/audio/voices", FakeReply::json(R"({"items":[{"id":"es1","languages":["es"]}]})"));
  ASSERT_TRUE(speak(TtsProvider::Mistral, "Hola", "").ok());
  // The order is fixed: the voice list is fetched first, since the speech request needs the id
  // found there.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].path, "/v1/audio/voices");
  EXPECT_EQ((*server.requests()[1].json)["voice_id"], "es1");
}

// A compressed answer of a few KB can hold hours of sound. Decoding stops
// at one part's longest clip, holding no more than that, whether the file
// claims a length or hides it; a short clip at a high rate still plays, at
// the playback rate.
TEST_F(Clients, LongCompressedAnswerStopsAtThePartLimit) {
  // The process id keeps test runs that go on at the same time from writing to one file. The three
  // sounds can share the path because each comes back as a string in memory.
  const auto scratch =
      std::filesystem::temp_directory_path() / ("talvio-speech-" + std::to_string(::getpid()) + ".flac");
  // 40 minutes at 48 kHz, no length in its header: 460 MB as samples.
  const auto hidden = testing::silent_flac(48000, 2400, false, scratch);
  // Two seconds at 384 kHz that say they are an hour.
  auto claimed = testing::silent_flac(384000, 2, true, scratch);
  const auto short_one = testing::silent_flac(384000, 2, true, scratch);
  ASSERT_TRUE(hidden && claimed && short_one);
  // The header now claims 1382400000 samples while the file holds 768000, so the claim alone has
  // to be enough for a refusal.
  ASSERT_TRUE(testing::relabel_flac_length(*claimed, 3600ull * 384000));

  const std::string eleven = "/v1/text-to-speech/EXAVITQu4vr4xnSDxMaL";
  // ElevenLabs sends the file as the raw body, Mistral as base64 inside JSON. Both ways must meet
  // the same limit.
  auto answer_with = [&](TtsProvider p, const std::string& flac) {
    if (p == TtsProvider::ElevenLabs) {
      server.on("POST", eleven, FakeReply{200, {}, flac});
    } else {
      server.on("POST", "/v1/audio/speech", FakeReply::json(Json{{"audio_data", b64(flac)}}.dump()));
    }
  };
  for (TtsProvider p : {TtsProvider::ElevenLabs, TtsProvider::Mistral}) {
    SCOPED_TRACE(static_cast<int>(p));
    // With an empty voice Mistral would first ask for its voice list, for which this test sets no
    // reply.
    const std::string voice = p == TtsProvider::Mistral ? "v" : "";
    const std::string* too_long[] = {&*hidden, &*claimed};
    for (const std::string* flac : too_long) {
      answer_with(p, *flac);
      // The starting value differs from the error expected below, so a call that never assigned
      // got could not pass.
      Result<AudioClip, ProviderError> got = err(ProviderError::no_answer());
      const auto peak = testing::peak_growth_during([&] { got = speak(p, "Hallo", voice); });
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), ProviderError::bad_answer("the audio of one part is longer than the limit of 10 minutes"));
      // Ten minutes at 48 kHz are 115 MB; the whole would be four times that.
      if (peak && !testing::kSanitized) {
        EXPECT_LT(*peak, 300ull << 20) << (flac == &*hidden ? "hidden length" : "claimed length");
      }
    }
    answer_with(p, *short_one);
    auto clip = speak(p, "Hallo", voice);
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    // Converted to the playback rate while it was decoded.
    EXPECT_EQ(clip->rate, 48000u);
    // Two seconds at 48000 Hz are 96000 samples, an eighth of the 768000 in the file.
    EXPECT_EQ(clip->samples.size(), 96000u);
  }
}

TEST_F(Clients, KeyThatCannotBeAHeaderIsRejectedBeforeSending) {
  // Every service would answer, so only the guard keeps the key from going out.
  server.on("POST", "/v1/text-to-speech/EXAVITQu4vr4xnSDxMaL", FakeReply{200, {}, speech_wav(10)});
  server.on("POST", "/v1/text:synthesize", FakeReply::json(Json{{"audioContent", b64(speech_wav(10))}}.dump()));
  server.on("POST", "/v1/audio/speech", FakeReply::json(mistral_audio(10)));
  server.on("POST", "/v1beta/models/gemini-3.8-flash-tts:generateContent",
            FakeReply::json(Json{{"candidates", {{{"content", {{"parts", {{{"inlineData", {{"data", b64(speech_wav(10))}}}}}}}}}}}}.dump()));
  for (TtsProvider p : {TtsProvider::ElevenLabs, TtsProvider::Google, TtsProvider::Mistral, TtsProvider::Gemini,
                        TtsProvider::OpenAi}) {
    // A carriage return or line feed would end the header line early, and a zero byte is not
    // allowed in a header value either. The third key needs its length given, or it would stop at
    // the zero byte and be the valid key k.
    for (const std::string& key : {std::string("k\r"), std::string("k\nx"), std::string("k\0x", 3)}) {
      auto got = speak(p, "Hallo", p == TtsProvider::Mistral ? "v" : "", 1.0f, key);
      ASSERT_FALSE(got.ok()) << static_cast<int>(p);
      EXPECT_EQ(got.error(), ProviderError::invalid_key()) << static_cast<int>(p) << ": " << got.error().message();
    }
  }
  EXPECT_EQ(server.request_count(), 0u);
  // This is stricter than the request count: a connection opened and then dropped without a
  // request would show up only here.
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(SpeechHelpers, PcmRateAndSamples) {
  struct Case {
    std::string mime;
    std::uint32_t rate;  // 0: refused as BadAnswer
  };
  // The first rate that parses as a positive 32-bit number decides, and it is then held against
  // the range. So rate=x and rate=0 are passed over, and 99999999999 does not fit and falls back
  // to 24000, but rate=5 is a number and is refused although a good rate follows. The parameter
  // name is matched with its case, and a plus sign is accepted.
  const Case cases[] = {{"audio/L16;rate=16000", 16000}, {"audio/L16; rate=16000", 16000}, {"audio/L16;rate=0", 24000},
                        {"audio/L16", 24000},            {"audio/L16;rate=x;rate=22050", 22050},
                        {"audio/L16;rate=+8000", 8000},  {"audio/L16;rate=99999999999", 24000},
                        {"audio/L16;Rate=8000", 24000},
                        // Rates no decoder takes: a few bytes labelled 1 Hz would be hours at 48 kHz.
                        {"audio/L16;codec=pcm;rate=1", 0}, {"audio/L16;rate=999", 0},
                        {"audio/L16;rate=1000", 1000},     {"audio/L16;rate=768000", 768000},
                        {"audio/L16;rate=768001", 0},      {"audio/L16;rate=4294967295", 0},
                        {"audio/L16;rate=5;rate=22050", 0}};
  for (const auto& c : cases) {
    auto rate = pcm_rate_from_mime(c.mime);
    if (c.rate == 0) {
      ASSERT_FALSE(rate.ok()) << c.mime;
      EXPECT_EQ(rate.error().kind, ProviderError::Kind::BadAnswer) << c.mime;
      EXPECT_NE(rate.error().text.find("outside 1000 to 768000 Hz"), std::string::npos) << rate.error().text;
    } else {
      ASSERT_TRUE(rate.ok()) << c.mime;
      EXPECT_EQ(*rate, c.rate) << c.mime;
    }
  }
  // The bytes 00 80 are -32768, which divided by 32767 is slightly below -1, so code that uses the
  // samples must not count on the range from -1 to 1. The fifth byte is half a sample and is
  // dropped.
  auto clip = pcm16_to_clip(std::string("\x00\x80\xFF\x7F\x01", 5), 24000);
  ASSERT_EQ(clip.samples.size(), 2u);
  EXPECT_LT(clip.samples[0], -1.0f);
  EXPECT_FLOAT_EQ(clip.samples[1], 1.0f);
  EXPECT_TRUE(pcm16_to_clip("x", 24000).samples.empty());
}

TEST(Voices, StoredChoiceOrDefault) {
  using Map = std::map<std::string, std::string>;
  // An empty stored voice counts as none, and the key must match in case, so OpenAI finds nothing.
  // Mistral has no built-in default: its empty result is what makes the client ask for the
  // account's voices.
  EXPECT_EQ(voice_for(Map{{"openai", ""}}, TtsProvider::OpenAi), "alloy");
  EXPECT_EQ(voice_for(Map{{"OpenAI", "echo"}}, TtsProvider::OpenAi), "alloy");
  EXPECT_EQ(voice_for(Map{{"openai", "echo"}}, TtsProvider::OpenAi), "echo");
  EXPECT_EQ(voice_for(Map{}, TtsProvider::Gemini), "Kore");
  EXPECT_EQ(voice_for(Map{}, TtsProvider::ElevenLabs), "EXAVITQu4vr4xnSDxMaL");
  EXPECT_EQ(voice_for(Map{}, TtsProvider::Google), "de-DE-Neural2-A");
  EXPECT_EQ(voice_for(Map{}, TtsProvider::Mistral), "");
  // A stored voice is returned as it stands, without a check against a list.
  EXPECT_EQ(voice_for(Map{{"mistral", "any"}}, TtsProvider::Mistral), "any");
}

TEST(Voices, MistralChoice) {
  auto v = [](std::string id, std::optional<std::string> type, std::vector<std::string> langs) {
    return mistral::Voice{std::move(id), "", std::move(type), std::move(langs)};
  };
  const std::vector<mistral::Voice> voices = {v("A", std::nullopt, {"en"}), v("B", "custom", {"de"}),
                                              v("C", std::nullopt, {"DE-de"})};
  // C wins over B although B comes first and lists de exactly, because B is custom. C matches
  // through DE-de, so case and region are ignored.
  EXPECT_EQ(choose_mistral_voice(voices, ResponseLanguage::De), "C");
  EXPECT_EQ(choose_mistral_voice(voices, ResponseLanguage::En), "A");
  EXPECT_EQ(choose_mistral_voice(voices, ResponseLanguage::Auto), "A");
  // No voice speaks Spanish here, so a voice of another language is returned and not an empty
  // result.
  EXPECT_EQ(choose_mistral_voice(voices, ResponseLanguage::Es), "A");
  EXPECT_EQ(choose_mistral_voice({v("X", "custom", {"es"}), v("Y", "custom", {})}, ResponseLanguage::Es), "X");
  // X lists es but is custom, so the preset Y is taken: the type weighs more than the language.
  EXPECT_EQ(choose_mistral_voice({v("X", "custom", {"es"}), v("Y", "preset", {"e"})}, ResponseLanguage::Es), "Y");
  EXPECT_EQ(choose_mistral_voice({}, ResponseLanguage::En), std::nullopt);
}

class VoiceLists : public ::testing::Test {
 protected:
  FakeProviderServer server;
  ProviderAccess access = access_to(server);

  Result<std::vector<VoiceEntry>, ProviderError> list(TtsProvider p) {
    return run_sync(list_tts_voices(p, "k", access));
  }
  // Makes one page of n voices with ids counting up from from. total is JSON text and not a
  // number, so that a case can send null; without it the total_pages key is absent.
  static std::string page(std::size_t from, std::size_t n, std::optional<std::string> total = std::nullopt) {
    Json items = Json::array();
    for (std::size_t i = 0; i < n; ++i) items.push_back({{"id", "v" + std::to_string(from + i)}});
    Json p{{"items", items}};
    if (total) p["total_pages"] = Json::parse(*total);
    return p.dump();
  }
};

TEST_F(VoiceLists, FixedLists) {
  auto openai = list(TtsProvider::OpenAi);
  ASSERT_EQ(openai->size(), 10u);
  EXPECT_EQ(openai->front(), (VoiceEntry{"alloy", "alloy"}));
  EXPECT_EQ(openai->back().id, "cedar");
  auto gemini = list(TtsProvider::Gemini);
  ASSERT_EQ(gemini->size(), 30u);
  EXPECT_EQ(gemini->front().id, "Kore");
  EXPECT_EQ(gemini->back().id, "Pulcherrima");
  // Both lists are built in, so they come without a request and the key is not put to the test.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(VoiceLists, MistralPages) {
  struct Case {
    // Replies are given out in order and the last one repeats, so a single reply can serve all ten
    // requests of a case.
    std::vector<FakeReply> replies;
    std::size_t requests;
    std::optional<std::size_t> voices;  // none: an error
  };
  // A full page of 100 leads to another request unless total_pages says there is none; a shorter
  // page ends the paging. null counts as no total, while 0 stops after the first page. Ten pages
  // are the cap: the same full page over and over gives 10 times 100 voices, repeated ids
  // included. A failure status on a later page keeps what was gathered, but on the first page it
  // is an error.
  const std::vector<Case> cases = {
      {{FakeReply::json(page(0, 100)), FakeReply::json(page(100, 99))}, 2, 199},
      {{FakeReply::json(page(0, 99))}, 1, 99},
      {{FakeReply::json(page(0, 100, "1"))}, 1, 100},
      {{FakeReply::json(page(0, 100, "0"))}, 1, 100},
      {{FakeReply::json(page(0, 100, "null")), FakeReply::json(page(100, 0))}, 2, 100},
      {{FakeReply::json(page(0, 100))}, 10, 1000},
      {{FakeReply::json(page(0, 100)), FakeReply::json("{}", 500)}, 2, 100},
      {{FakeReply::json(page(0, 100)), FakeReply::text("not json")}, 2, std::nullopt},
      // A later page whose body breaks off after a success status could not
      // be read: an error. One answered with a failure status, even one that
      // breaks off, only ends the paging.
      {{FakeReply::json(page(0, 100)), FakeReply::cut_body(200, page(100, 100))}, 2, std::nullopt},
      {{FakeReply::json(page(0, 100)), FakeReply::cut_body(500, R"({"error":{"message":"down for a while"}})")}, 2, 100},
      {{FakeReply::json("{}", 401)}, 1, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    server.clear_requests();
    server.on("GET", "/v1/audio/voices", cases[i].replies);
    auto got = list(TtsProvider::Mistral);
    EXPECT_EQ(server.request_count(), cases[i].requests) << i;
    if (cases[i].voices) {
      ASSERT_TRUE(got.ok()) << i;
      EXPECT_EQ(got->size(), *cases[i].voices) << i;
    } else {
      EXPECT_FALSE(got.ok()) << i;
    }
  }
  // The last case made one request after clear_requests, so back and front are the same request
  // here, the one for the first page.
  auto last = server.requests().back();
  EXPECT_EQ(last.header("authorization"), "Bearer k");
  EXPECT_EQ(server.requests().front().query, "limit=100&offset=0");

  server.on("GET", "/v1/audio/voices", FakeReply::json(R"({"items":[]})"));
  // A readable list without voices is an error here, because there is no id to go on with; for the
  // Google list below it is simply an empty result.
  auto none = run_sync(pick_mistral_voice(access, "k", "text"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "the answer could not be read: Mistral lists no voice");
}

TEST_F(VoiceLists, ElevenLabsAndGoogle) {
  server.on("GET", "/v1/voices",
            FakeReply::json(R"({"voices":[{"voice_id":"a","name":""},{"voice_id":"b"},{"voice_id":"c","name":"Cee"}]})"));
  // A missing name and an empty one are both replaced by the voice id, so an entry has something
  // to show.
  EXPECT_EQ(*list(TtsProvider::ElevenLabs),
            (std::vector<VoiceEntry>{{"a", "a"}, {"b", "b"}, {"c", "Cee"}}));
  EXPECT_EQ(server.requests().back().header("xi-api-key"), "k");

  // Google uses the same path as ElevenLabs, so this reply takes the place of the one above. The
  // result is sorted by name, and the name sent twice stays twice.
  server.on("GET", "/v1/voices",
            FakeReply::json(R"({"voices":[{"name":"de-DE-Wavenet-B"},{"name":"de-DE-Neural2-A"},{"name":"en-US-Standard-C"},)"
                            R"({"name":"cmn-CN-Wavenet-A"},{"name":"de-DE-Chirp3-HD-Zephyr"},{"name":"de-DE"},{"name":"de-DE-Neural2-A"}]})"));
  std::vector<std::string> names;
  auto google = list(TtsProvider::Google);
  ASSERT_TRUE(google.ok());
  for (auto& e : google.value()) names.push_back(e.id);
  EXPECT_EQ(names, (std::vector<std::string>{"de-DE-Chirp3-HD-Zephyr", "de-DE-Neural2-A", "de-DE-Neural2-A",
                                             "de-DE-Wavenet-B", "en-US-Standard-C"}));
  EXPECT_EQ(server.requests().back().header("x-goog-api-key"), "k");

  server.on("GET", "/v1/voices", FakeReply::json("{}"));
  EXPECT_TRUE(list(TtsProvider::Google)->empty());
  // One entry without a name makes the whole list a BadAnswer instead of being skipped, even
  // though the entry before it can be read.
  server.on("GET", "/v1/voices", FakeReply::json(R"({"voices":[{"name":"de-DE-x"},{"other":1}]})"));
  EXPECT_EQ(list(TtsProvider::Google).error().kind, ProviderError::Kind::BadAnswer);
}

}  // namespace
}  // namespace talvio::test
