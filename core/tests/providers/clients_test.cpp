// The five speech-to-text clients against the fake server: the exact request
// each sends and what it makes of the answer, and OpenAI's attempt plan.
#include <gtest/gtest.h>

#include "providers/elevenlabs.hpp"
#include "providers/gemini.hpp"
#include "providers/google.hpp"
#include "providers/mistral.hpp"
#include "providers/openai.hpp"
#include "providers/transcribe.hpp"
#include "support.hpp"
#include "testing/ill_formed_text.hpp"
#include "text/base64.hpp"

namespace talvio {
namespace {

using testing::FakeProviderServer;
using testing::FakeReply;
using testing::RecordedRequest;
using Names = std::vector<std::string>;

// The same key goes out with every request here, so the tests can look for it in each provider's
// own header.
constexpr const char* kKey = "key-xyz";

// Gives each test its own server and an access object that points the clients to it. A test
// scripts replies with server.on, runs a client, then compares the recorded requests. Replies
// given as a list are used one after another, a single reply serves repeated requests, and a later
// server.on for the same path replaces the earlier one.
class Clients : public ::testing::Test {
 protected:
  // Without a language the request counts as "not set", which is what starts OpenAI's further
  // attempts. The fixed en-US is the fallback language; it explains the "en" that some of those
  // attempts send.
  TranscriptionRequest request(std::string model, std::optional<std::string> language = std::nullopt,
                               std::vector<std::string> vocabulary = {}) {
    return TranscriptionRequest{wav, std::move(model), "en-US", std::move(vocabulary), std::move(language)};
  }
  // Runs the asynchronous call to its end and returns its result. It uses the fixture's access at
  // the time of the call, so a test can shorten the timeouts first.
  Result<std::string, ProviderError> transcribe(TranscriptionRequest r, SttProvider provider) {
    return test::run_sync(transcribe_audio(std::move(r), access, kKey, provider));
  }
  // A part that was not sent gives a marker text, so the comparison fails with a readable value
  // and no null pointer is followed.
  std::string text_part(const RecordedRequest& r, std::string_view name) {
    const auto* p = r.part(name);
    return p ? p->data : std::string("<missing>");
  }

  std::string wav = test::make_wav(1600);
  FakeProviderServer server;
  // Built from the server, so it must stay declared after it: members are initialised in the order
  // of their declaration.
  ProviderAccess access = test::access_to(server);
};

// ---- OpenAI -------------------------------------------------------------------

constexpr const char* kOpenAiPath = "/v1/audio/transcriptions";

TEST_F(Clients, OpenAiUploadHasTheFixedPartsAndBearerKey) {
  server.on("POST", kOpenAiPath, FakeReply::json(R"({"text":"  hello there "})"));
  // The region is cut off for this provider, so pt-BR is sent as "pt", and the vocabulary becomes
  // one prompt joined by a comma and a space.
  auto text = transcribe(request("whisper-1", "pt-BR", {"alpha", "beta"}), SttProvider::OpenAi);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "  hello there ");  // untouched

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("Authorization"), "Bearer key-xyz");
  // Compares names and order together, so an extra part fails the test as well as a missing one.
  // The file is expected first, which the index 0 below relies on.
  EXPECT_EQ(r.part_names(), (Names{"file", "model", "language", "prompt"}));
  EXPECT_EQ(r.parts[0].file_name, "audio.wav");
  EXPECT_EQ(r.parts[0].content_type, "audio/wav");
  EXPECT_EQ(r.parts[0].data, wav);
  EXPECT_EQ(text_part(r, "model"), "whisper-1");
  EXPECT_EQ(text_part(r, "language"), "pt");
  EXPECT_EQ(text_part(r, "prompt"), "alpha, beta");
}

TEST_F(Clients, OpenAiLanguageFieldDependsOnTheModel) {
  // Decides which form field carries the language: "language" when false, "languages[]" when true.
  // The match is on the exact name: "whisper" and "Whisper-1" both count as other models and take
  // the list.
  EXPECT_FALSE(takes_language_list("whisper-1"));
  EXPECT_FALSE(takes_language_list("gpt-4o-transcribe"));
  EXPECT_TRUE(takes_language_list("whisper"));
  EXPECT_TRUE(takes_language_list("gpt-4"));
  EXPECT_TRUE(takes_language_list("Whisper-1"));
  EXPECT_TRUE(takes_language_list("gpt-transcribe"));

  // With no language set, this answer would lead to further attempts, since it has no words and an
  // empty list. It shows that a set language alone is enough to stop them.
  server.on("POST", kOpenAiPath, FakeReply::json(R"({"text":"","languages":[]})"));
  ASSERT_TRUE(transcribe(request("gpt-transcribe", "de-DE"), SttProvider::OpenAi).ok());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);  // a set language: one request, whatever the answer
  EXPECT_EQ(seen[0].part_names(), (Names{"file", "model", "languages[]"}));
  EXPECT_EQ(text_part(seen[0], "languages[]"), "de");
}

TEST_F(Clients, OpenAiWithoutLanguageOnAModelWithoutListMakesOneRequest) {
  // The same empty answer as in the test above, now without a language. The model does not take a
  // list, so there is no fixed attempt to make and the empty text is the result.
  server.on("POST", kOpenAiPath, FakeReply::json(R"({"text":"","languages":[]})"));
  auto text = transcribe(request("gpt-4o-transcribe"), SttProvider::OpenAi);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "");  // not NoLanguage
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].part_names(), (Names{"file", "model"}));
}

TEST_F(Clients, OpenAiOneDetectedLanguageOverTwoMinutesIsFixed) {
  struct Case {
    const char* name;
    std::string first;
    // The total number of requests: 1 when the first answer is final, 2 when the detected language
    // is sent again as a fixed one.
    std::size_t requests;
  };
  // A second request needs exactly one detected code and a duration above 120 seconds. At 120.0 it
  // is not made, nor when the duration is missing, and 500 seconds do not help an answer with two
  // codes or with no list.
  const Case cases[] = {
      {"121 s", R"({"text":"eins zwei","languages":[{"code":"de"}],"usage":{"seconds":121}})", 2},
      {"exactly 120 s", R"({"text":"eins zwei","languages":[{"code":"de"}],"usage":{"seconds":120.0}})", 1},
      {"no usage", R"({"text":"eins zwei","languages":[{"code":"de"}]})", 1},
      {"two codes", R"({"text":"a","languages":[{"code":"de"},{"code":"en"}],"usage":{"seconds":500}})", 1},
      {"no language list", R"({"text":"","usage":{"seconds":500}})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    // Both replies are set up for every row. A row that should stop after one request leaves the
    // second unused, and the request count shows whether it was asked for.
    server.on("POST", kOpenAiPath,
              {FakeReply::json(c.first), FakeReply::json(R"({"text":"eins","languages":[{"code":"de"}]})")});
    auto text = transcribe(request("gpt-transcribe"), SttProvider::OpenAi);
    ASSERT_TRUE(text.ok());
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), c.requests);
    if (c.requests == 2) {
      EXPECT_EQ(text_part(seen[1], "languages[]"), "de");
      // 1 word against 2: below the 0.9 share, so the first answer stays.
      EXPECT_EQ(*text, "eins zwei");
    }
  }
}

TEST_F(Clients, OpenAiNoLanguageAsksWithChunkingThenFixed) {
  struct Case {
    const char* name;
    // Served in the order of the attempts: the plain one, the one with chunking, then the one with
    // a fixed language.
    std::vector<FakeReply> replies;
    // The language expected in the third attempt: the single code found by an earlier one, or else
    // the fallback language without its region.
    std::string fixed_value;
    Result<std::string, ProviderError> expected;
  };
  // In the first row the code is an empty string. That counts as no language found, so the plan
  // goes on, and the "es" from the second answer is what the third attempt sends.
  std::vector<Case> cases;
  // Counts 10, 12 and 11: 11 >= 0.9 x 12, the fixed attempt wins.
  cases.push_back({"fixed wins with 90 percent",
                   {FakeReply::json(R"({"text":"w w w w w w w w w w","languages":[{"code":""}]})"),
                    FakeReply::json(R"({"text":"x x x x x x x x x x x x","languages":[{"code":"es"}]})"),
                    FakeReply::json(R"({"text":"y y y y y y y y y y y","languages":[{"code":"es"}]})")},
                   "es",
                   std::string("y y y y y y y y y y y")});
  // Two codes in the second answer do not settle on a language, so the fallback en-US is sent as
  // "en". The fixed attempt has 10 words against 12, and 10 is below 0.9 x 12 = 10.8, so the
  // longest earlier text stays.
  cases.push_back({"fixed loses below 90 percent",
                   {FakeReply::json(R"({"text":"w w w w w w w w w w","languages":[]})"),
                    FakeReply::json(R"({"text":"x x x x x x x x x x x x","languages":[{"code":"es"},{"code":"de"}]})"),
                    FakeReply::json(R"({"text":"y y y y y y y y y y"})")},
                   "en",
                   std::string("x x x x x x x x x x x x")});
  // A failed second attempt is dropped because the first already has words, and the third is still
  // made. Its 1 word is below 0.9 x 2 = 1.8, so the first text is the result.
  cases.push_back({"second dropped, fallback subtag",
                   {FakeReply::json(R"({"text":"one two","languages":[]})"), FakeReply::json("{}", 503),
                    FakeReply::json(R"({"text":"one"})")},
                   "en",
                   std::string("one two")});
  // White space is not a word, and a null code is not a code. Only when all the answers lack both
  // does the call end in this error.
  cases.push_back({"no words anywhere, no code: NoLanguage",
                   {FakeReply::json(R"({"text":" ","languages":[]})"), FakeReply::json(R"({"text":"\n","languages":[]})"),
                    FakeReply::json(R"({"text":"","languages":[{"code":null}]})")},
                   "en",
                   Result<std::string, ProviderError>(err(ProviderError::no_language()))});
  // One code is enough to turn the error into an empty text, even when it first appears in the
  // fixed attempt.
  cases.push_back({"no words but a code: the text",
                   {FakeReply::json(R"({"text":" ","languages":[]})"), FakeReply::json(R"({"text":"","languages":[]})"),
                    FakeReply::json(R"({"text":"","languages":[{"code":"en"}]})")},
                   "en",
                   std::string("")});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.on("POST", kOpenAiPath, c.replies);
    auto text = transcribe(request("gpt-transcribe"), SttProvider::OpenAi);
    // The outcome is compared first and the values only when both sides agree, so a row that goes
    // wrong never reads a value or an error that is not there.
    EXPECT_EQ(text.ok(), c.expected.ok());
    if (text.ok() && c.expected.ok()) {
      EXPECT_EQ(*text, *c.expected);
    }
    if (!text.ok() && !c.expected.ok()) {
      EXPECT_EQ(text.error(), c.expected.error());
    }
    auto seen = server.requests();
    // Every row makes all three requests, also the one whose second attempt answers 503. The parts
    // checked below are what tells the attempts apart.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].part_names(), (Names{"file", "model"}));
    EXPECT_EQ(seen[1].part_names(), (Names{"file", "model", "chunking_strategy"}));
    EXPECT_EQ(text_part(seen[1], "chunking_strategy"), "auto");
    EXPECT_EQ(seen[2].part_names(), (Names{"file", "model", "languages[]"}));
    EXPECT_EQ(text_part(seen[2], "languages[]"), c.fixed_value);
  }
}

TEST_F(Clients, OpenAiLaterFailuresEndTheCallOnlyWithoutWords) {
  // Attempt 1 has no words and attempt 2 fails: that failure is the result.
  server.on("POST", kOpenAiPath,
            {FakeReply::json(R"({"text":"","languages":[]})"), FakeReply::json(R"({"error":{"message":"x"}})", 429)});
  auto wordless = transcribe(request("gpt-transcribe"), SttProvider::OpenAi);
  ASSERT_FALSE(wordless.ok());
  EXPECT_EQ(wordless.error(), ProviderError::rate_limited());
  // The third attempt is not made: with no words from the first, there is no text to keep, so the
  // failure of the second ends the call.
  EXPECT_EQ(server.request_count(), 2u);

  // Attempt 1 has words and both later attempts fail: attempt 1's text.
  server.clear_requests();
  // Far below the 3000 ms delay of the second reply, so that attempt times out and the third gets
  // a 500. Two different kinds of failure are dropped in one call. The short limit stays in force
  // for the rest of this test.
  access.timeouts.upload_base = Millis(300);
  server.on("POST", kOpenAiPath,
            {FakeReply::json(R"({"text":"kept words","languages":[]})"),
             FakeReply::json("{}").after(Millis(3000)), FakeReply::json("{}", 500)});
  auto kept = transcribe(request("gpt-transcribe"), SttProvider::OpenAi);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, "kept words");
  EXPECT_EQ(server.request_count(), 3u);

  // The first request's failure always ends the call.
  server.clear_requests();
  // No words can have been gathered yet, so there is nothing to fall back on and no later attempt
  // is made.
  server.on("POST", kOpenAiPath, FakeReply::json(R"({"error":{"message":"bad key-xyz"}})", 401));
  EXPECT_EQ(transcribe(request("gpt-transcribe"), SttProvider::OpenAi).error(), ProviderError::invalid_key());
  EXPECT_EQ(server.request_count(), 1u);

  // Equal counts without a fixed attempt: the earlier wins (via a 2-code
  // answer to the chunked attempt, the fixed one fails and is dropped).
  server.clear_requests();
  server.on("POST", kOpenAiPath,
            {FakeReply::json(R"({"text":"a b","languages":[]})"), FakeReply::json(R"({"text":"c d","languages":[]})"),
             FakeReply::json("{}", 503)});
  EXPECT_EQ(transcribe(request("gpt-transcribe"), SttProvider::OpenAi).value(), "a b");
}

TEST_F(Clients, UploadsTimeOutByInjectedBase) {
  // The reply is held back for 3000 ms, well past this limit. The language is set, so there is a
  // single attempt and its timeout is the result of the call.
  access.timeouts.upload_base = Millis(200);
  server.on("POST", kOpenAiPath, FakeReply::json(R"({"text":"late"})").after(Millis(3000)));
  EXPECT_EQ(transcribe(request("whisper-1", "de-DE"), SttProvider::OpenAi).error(), ProviderError::timeout());
}

TEST(CountWords, RunsOfNonWhiteSpace) {
  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words(" \t\n"), 0u);
  // The literals are split because a hex escape takes in every hex digit that follows: "\x83c"
  // would be read as one escape, and the same holds for the "b" in the next line. The double space
  // between a and b still separates only two words.
  EXPECT_EQ(count_words("a  b\xE2\x80\x83" "c"), 3u);  // U+2003 separates
  EXPECT_EQ(count_words("a\xE2\x80\x8B" "b"), 1u);      // U+200B does not
}

// ---- Mistral ------------------------------------------------------------------

constexpr const char* kMistralPath = "/v1/audio/transcriptions";

TEST_F(Clients, MistralFormPartsInOrder) {
  server.on("POST", kMistralPath, FakeReply::json(R"({"text":"  Hallo Welt \n","segments":[]})"));
  std::vector<std::string> terms;
  // More terms than the client sends. Only the first 100 go out, each as its own context_bias
  // part, so the 50 from t100 on must not appear.
  for (int i = 0; i < 150; ++i) terms.push_back("t" + std::to_string(i));

  auto plain = transcribe(request("voxtral-mini-latest", std::nullopt, terms), SttProvider::Mistral);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "Hallo Welt");

  // Called directly because transcribe_audio returns only a text and has no switch for speakers.
  // The requested model is not a transcription model either, so the one expected in the form below
  // is the replacement.
  auto diarized = test::run_sync(
      transcribe_mistral(request("mistral-large", "de-DE", {"a"}), access, kKey, true));
  ASSERT_TRUE(diarized.ok());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer key-xyz");
  Names expected{"file", "model"};
  for (int i = 0; i < 100; ++i) expected.push_back("context_bias");
  EXPECT_EQ(seen[0].part_names(), expected);
  EXPECT_EQ(seen[0].parts[2].data, "t0");
  // The file and the model take places 0 and 1, so term n is at 2 + n and the last one sent, t99,
  // is at 101.
  EXPECT_EQ(seen[0].parts[101].data, "t99");
  EXPECT_EQ(text_part(seen[0], "model"), "voxtral-mini-latest");
  EXPECT_EQ(seen[0].parts[0].data, wav);

  // The language is cut to "de" and comes before the vocabulary. The two parts about speakers come
  // last and are sent only when speakers are asked for; the plain request above has neither.
  EXPECT_EQ(seen[1].part_names(),
            (Names{"file", "model", "language", "context_bias", "diarize", "timestamp_granularities"}));
  EXPECT_EQ(text_part(seen[1], "model"), "voxtral-mini-latest");
  EXPECT_EQ(text_part(seen[1], "language"), "de");
  EXPECT_EQ(text_part(seen[1], "diarize"), "true");
  EXPECT_EQ(text_part(seen[1], "timestamp_granularities"), "segment");
}

TEST_F(Clients, MistralModelChoice) {
  struct Case {
    const char* requested;
    const char* sent;
  };
  // Two names are sent as requested, one of them with a number at its end. The realtime variant
  // and another provider's model are replaced by the default, so a stored choice that does not fit
  // still leads to a usable request.
  for (const Case& c : {Case{"voxtral-mini-latest", "voxtral-mini-latest"},
                        Case{"voxtral-mini-transcribe-2507", "voxtral-mini-transcribe-2507"},
                        Case{"voxtral-mini-transcribe-realtime", "voxtral-mini-latest"},
                        Case{"whisper-1", "voxtral-mini-latest"}}) {
    SCOPED_TRACE(c.requested);
    // The form is built without the server, since only the model in place 1 matters here.
    auto form = mistral_transcription_form(request(c.requested), false);
    ASSERT_GE(form.parts.size(), 2u);
    EXPECT_EQ(form.parts[1].data, c.sent);
  }
}

TEST_F(Clients, MistralAndElevenLabsAnswerHandling) {
  server.on("POST", kMistralPath, FakeReply::json(R"({"text":" \t "})"));
  // An answer with only white space is an empty text for this provider, not an error; the Gemini
  // client treats the same case as a missing transcript.
  EXPECT_EQ(transcribe(request("voxtral-mini-latest"), SttProvider::Mistral).value(), "");
  // A body that is not JSON at all has to end as a bad answer and must not pass as a transcript.
  server.on("POST", kMistralPath, FakeReply::text("<html>ok</html>"));
  EXPECT_EQ(transcribe(request("voxtral-mini-latest"), SttProvider::Mistral).error().kind,
            ProviderError::Kind::BadAnswer);
  // The error here is a plain string and not an object with a message. The status 401 still leads
  // to the invalid key result.
  server.on("POST", "/v1/speech-to-text", FakeReply::json(R"({"error":"nope"})", 401));
  EXPECT_EQ(transcribe(request("scribe_v2"), SttProvider::ElevenLabs).error(), ProviderError::invalid_key());

  server.on("POST", kMistralPath,
            FakeReply::json(R"({"text":"a","segments":[{"text":"a","start":0,"end":1,"speaker_id":"speaker_2"}]})"));
  // The direct call returns the whole answer record, so the segments can be checked with the
  // speaker ids that came with them.
  auto full = test::run_sync(transcribe_mistral(request("voxtral-mini-latest"), access, kKey, true));
  ASSERT_TRUE(full.ok());
  ASSERT_EQ(full->segments.size(), 1u);
  EXPECT_EQ(full->segments[0].speaker_id, "speaker_2");
}

// ---- ElevenLabs ---------------------------------------------------------------

TEST_F(Clients, ElevenLabsFixedFieldsAndKeyHeader) {
  server.on("POST", "/v1/speech-to-text", FakeReply::json(R"({"text":" Hi there \n","words":[{"text":"Hi"}]})"));
  // Neither the model nor the vocabulary given here reaches the form: the model sent is scribe_v2
  // and there is no part for the terms.
  auto plain = transcribe(request("other-model", std::nullopt, {"ignored"}), SttProvider::ElevenLabs);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "Hi there");
  auto diarized = test::run_sync(transcribe_elevenlabs(request("x", "pt-BR"), access, kKey, true));
  ASSERT_TRUE(diarized.ok());
  EXPECT_EQ(diarized->words.size(), 1u);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("xi-api-key"), "key-xyz");
  // This provider takes the key in its own header. Sending it as a bearer key as well would put it
  // in a second place for no use.
  EXPECT_FALSE(seen[0].header("Authorization").has_value());
  // The speaker field is always part of the form, as "false" when not asked for, where Mistral's
  // form leaves it out. The language is added at the end only when one is set.
  EXPECT_EQ(seen[0].part_names(), (Names{"file", "model_id", "tag_audio_events", "diarize"}));
  EXPECT_EQ(text_part(seen[0], "model_id"), "scribe_v2");
  EXPECT_EQ(text_part(seen[0], "tag_audio_events"), "false");
  EXPECT_EQ(text_part(seen[0], "diarize"), "false");
  EXPECT_EQ(seen[1].part_names(), (Names{"file", "model_id", "tag_audio_events", "diarize", "language_code"}));
  EXPECT_EQ(text_part(seen[1], "diarize"), "true");
  EXPECT_EQ(text_part(seen[1], "language_code"), "pt");
  EXPECT_EQ(seen[1].parts[0].file_name, "audio.wav");
  EXPECT_EQ(seen[1].parts[0].content_type, "audio/wav");
}

// ---- Gemini -------------------------------------------------------------------

TEST_F(Clients, GeminiPromptTexts) {
  // The fixed opening ends with a space and the fixed ending has none, so the sentence about the
  // vocabulary has to bring its own space in front.
  const std::string head = "Transcribe the audio word for word in the language that is spoken. Never translate. ";
  const std::string tail = "Return only the transcription text, without any explanations or metadata.";
  // The language goes into the prompt with its region, not shortened as in the form fields of the
  // other clients.
  EXPECT_EQ(gemini_transcription_prompt(request("m", "es-ES")), head + "The spoken language is es-ES. " + tail);
  // Without a set language, the fallback is offered only as a guess, so audio in some other
  // language is still written down in that language.
  EXPECT_EQ(gemini_transcription_prompt(request("m")), head + "If the language is hard to tell, it is probably en-US. " + tail);
  EXPECT_EQ(gemini_transcription_prompt(request("m", "de-DE", {"alpha", "beta"})),
            head + "The spoken language is de-DE. " + tail + " Names and terms that may occur, written correctly: alpha, beta.");
}

TEST_F(Clients, GeminiSendsSortedCompactBodyToTheModelAddress) {
  // The model is part of the address, so a client that asked for a different one would not reach
  // this reply. The answer holds more text than is used: only the first part of the first
  // candidate counts, and it is trimmed to "erste".
  server.on("POST", "/v1beta/models/gemini-3.8-flash:generateContent",
            FakeReply::json(R"({"candidates":[{"content":{"parts":[{"text":" erste "},{"text":"zweite"}]}},)"
                            R"({"content":{"parts":[{"text":"other"}]}}]})"));
  auto text = transcribe(request("gemini-3.8-flash", "de-DE"), SttProvider::Gemini);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "erste");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-goog-api-key"), "key-xyz");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // Compared byte for byte, which fixes the sorted keys and the absence of spaces. The prompt can
  // be pasted in unescaped only because this one holds no quotes, backslashes or line breaks. The
  // model name "m" does not matter, as the prompt does not depend on it.
  const std::string expected = R"({"contents":[{"parts":[{"text":")" +
                               gemini_transcription_prompt(request("m", "de-DE")) +
                               R"("},{"inline_data":{"data":")" + text::base64_encode(wav) +
                               R"(","mime_type":"audio/wav"}}]}]})";
  EXPECT_EQ(seen[0].body, expected);
}

TEST_F(Clients, GeminiModelAndEmptyTranscripts) {
  // The plain 3.5 flash model is replaced by its lite variant, and the unknown name "anything"
  // below ends up at the same address. The 3.8 model in the test above is sent as requested.
  EXPECT_EQ(gemini_stt_model("gemini-3.5-flash"), "gemini-3.5-flash-lite");
  EXPECT_EQ(gemini_stt_model("gemini-3.5-flash-lite"), "gemini-3.5-flash-lite");
  const std::string path = "/v1beta/models/gemini-3.5-flash-lite:generateContent";
  // Four ways to have no words: a text of white space, no candidates, a candidate without content
  // and a part without text. They all have to end in the same error, not in an empty transcript.
  for (const char* body : {R"({"candidates":[{"content":{"parts":[{"text":"  \n"}]}}]})", R"({})",
                           R"({"candidates":[{}]})", R"({"candidates":[{"content":{"parts":[{}]}}]})"}) {
    SCOPED_TRACE(body);
    server.on("POST", path, FakeReply::json(body));
    EXPECT_EQ(transcribe(request("anything"), SttProvider::Gemini).error(), ProviderError::no_transcript());
  }
  // A refused key arrives here with status 400 and a message, not with 401, and still has to be
  // told apart from other bad requests.
  server.on("POST", path, FakeReply::json(R"({"error":{"message":"API key not valid. key-xyz"}})", 400));
  EXPECT_EQ(transcribe(request("anything"), SttProvider::Gemini).error(), ProviderError::invalid_key());
}

// ---- Google -------------------------------------------------------------------

TEST_F(Clients, GoogleRecognitionConfig) {
  // With a set language the config names it with its region and has no list of alternatives. The
  // dump is compared as a whole, so an added field would fail here.
  auto with_language = google_recognize_config(request("latest_short", "pt-BR"));
  EXPECT_EQ(with_language.dump(),
            R"({"enableAutomaticPunctuation":true,"enableWordTimeOffsets":false,"encoding":"LINEAR16",)"
            R"("languageCode":"pt-BR","model":"latest_short","sampleRateHertz":16000})");
  struct Case {
    const char* fallback;
    const char* alternatives;
  };
  // Without a set language, the fallback becomes the main one and the alternatives are the rest of
  // en-US, de-DE, es-ES and fr-FR in that order. The main language must not be repeated among
  // them, which is why each row lacks a different one.
  for (const Case& c : {Case{"de-DE", R"(["en-US","es-ES","fr-FR"])"}, Case{"en-US", R"(["de-DE","es-ES","fr-FR"])"},
                        Case{"es-ES", R"(["en-US","de-DE","fr-FR"])"}}) {
    SCOPED_TRACE(c.fallback);
    // The space at the end of the name is deliberate: the model sent must be the name without it.
    auto r = request("latest_long ");
    r.fallback_language = c.fallback;
    auto config = google_recognize_config(r);
    EXPECT_EQ(config["languageCode"], c.fallback);
    EXPECT_EQ(config["alternativeLanguageCodes"].dump(), c.alternatives);
    EXPECT_EQ(config["model"], "latest_long");
  }
  // The name "default" is not sent on either; it stands for latest_long.
  EXPECT_EQ(google_recognize_config(request("default"))["model"], "latest_long");
}

TEST_F(Clients, GoogleSendsBodyAndJoinsFirstAlternatives) {
  // The first alternative of each result is used, so "x" is ignored, and the result without
  // alternatives leaves no double space behind. The spaces at both ends of the joined text are
  // removed, which gives "one three".
  server.on("POST", "/v1/speech:recognize",
            FakeReply::json(R"({"results":[{"alternatives":[{"transcript":" one"},{"transcript":"x"}]},)"
                            R"({"alternatives":[]},{"alternatives":[{"transcript":"three "}]}]})"));
  auto text = transcribe(request("latest_long"), SttProvider::Google);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "one three");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-goog-api-key"), "key-xyz");
  // The expected config comes from the same function the test above checks in full, so this line
  // only fixes how audio and config are put together.
  EXPECT_EQ(seen[0].body, R"({"audio":{"content":")" + text::base64_encode(wav) + R"("},"config":)" +
                              google_recognize_config(request("latest_long")).dump() + "}");

  // An answer without results is an empty text and not an error, unlike with Gemini.
  server.on("POST", "/v1/speech:recognize", FakeReply::json("{}"));
  EXPECT_EQ(transcribe(request("latest_long"), SttProvider::Google).value(), "");
}

// ---- Every client ---------------------------------------------------------------

// A transcript that holds text that is not well-formed (a lone surrogate
// escape, an ill-formed UTF-8 sequence) is the transcript with U+FFFD in
// its place, from every client: one bad character never costs the words.
TEST_F(Clients, IllFormedTextInATranscriptReadsAsReplacementCharacters) {
  struct Client {
    SttProvider provider;
    const char* model;
    const char* path;
    const char* body;  // "@" stands for the transcript
  };
  // Each row needs the address its model really leads to: the Gemini row asks for the plain flash
  // model but is answered at the lite address.
  const Client clients[] = {
      {SttProvider::OpenAi, "whisper-1", kOpenAiPath, R"({"text":"@"})"},
      {SttProvider::Mistral, "voxtral-mini-latest", kMistralPath, R"({"text":"@"})"},
      {SttProvider::ElevenLabs, "scribe_v2", "/v1/speech-to-text", R"({"text":"@","words":[]})"},
      {SttProvider::Gemini, "gemini-3.5-flash", "/v1beta/models/gemini-3.5-flash-lite:generateContent",
       R"({"candidates":[{"content":{"parts":[{"text":"@"}]}}]})"},
      {SttProvider::Google, "latest_long", "/v1/speech:recognize",
       R"({"results":[{"alternatives":[{"transcript":"@"}]}]})"},
  };
  // Every piece is read by every answer record in answers_test.cpp; here a
  // few, through each client's own request and reading.
  for (const auto& p : testing::some_ill_formed_pieces()) {
    SCOPED_TRACE(p.name);
    for (const Client& c : clients) {
      SCOPED_TRACE(c.model);
      std::string body = c.body;
      // Words on both sides keep the piece away from the ends, where some clients trim, and show
      // that the text before and after it survives.
      body.replace(body.find('@'), 1, "one " + p.in_json + " two");
      server.on("POST", c.path, FakeReply::json(body));
      // The language is set for every client, so OpenAI makes a single request too and the text
      // comes straight from this one reply.
      auto text = transcribe(request(c.model, "de-DE"), c.provider);
      ASSERT_TRUE(text.ok()) << text.error().message();
      EXPECT_EQ(*text, "one " + p.reads_as + " two");
    }
  }
}

}  // namespace
}  // namespace talvio
