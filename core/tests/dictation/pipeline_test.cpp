// The pipeline against the fake provider server: what is read and sent, how
// parts are retried and skipped, and how the text is put together.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/resample.hpp"
#include "dictation/pipeline.hpp"
#include "support.hpp"

namespace talvio::dictation_test {
namespace {

using testing::FakeReply;

// The limit is 0.3 s inclusive: 0.29 fails, 0.3 goes through. A key and a reply are both in place,
// so the first failure can only come from the length, and the key store is not even asked.
TEST(Pipeline, TooShortFailsBeforeTheKeyIsRead) {
  DictationFixture f;
  f.give_key(KeyGroup::Mistral);
  f.server.on("POST", kMistralPath, mistral_text("hello"));

  auto short_run = f.transcribe(wav_of_seconds(0.29), 0.29, choices(SttProvider::Mistral));
  ASSERT_FALSE(short_run.ok());
  EXPECT_EQ(short_run.error().kind, DictationError::Kind::Empty);
  EXPECT_EQ(short_run.error().message(), "nothing was recorded");
  EXPECT_EQ(f.keys->get_calls(), 0);
  EXPECT_EQ(f.server.request_count(), 0u);

  auto exact = f.transcribe(wav_of_seconds(0.3), 0.3, choices(SttProvider::Mistral));
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact.value(), "hello");
  EXPECT_EQ(f.server.request_count(), 1u);
}

TEST(Pipeline, KeyFailures) {
  struct Case {
    SttProvider provider;
    KeyGroup group;
  };
  // Gemini and Google share one key group, so both report Google as missing. The stored OpenAi key
  // shows that a key of another group is not used instead.
  for (Case c : {Case{SttProvider::Gemini, KeyGroup::Google}, Case{SttProvider::Google, KeyGroup::Google},
                 Case{SttProvider::ElevenLabs, KeyGroup::ElevenLabs}}) {
    DictationFixture f;
    f.give_key(KeyGroup::OpenAi);
    f.give_key(KeyGroup::Google, "   ");  // only white space counts as no key
    auto run = f.transcribe(wav_of_seconds(1), 1, choices(c.provider));
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().kind, DictationError::Kind::MissingKey);
    EXPECT_EQ(run.error().group, c.group);
    EXPECT_EQ(run.error().message(), "no API key is stored for " + std::string(text_of(c.group)));
    EXPECT_EQ(f.server.request_count(), 0u);
  }

  DictationFixture locked;
  // A store that cannot be opened is reported apart from a missing key and carries the store's own
  // error, so a user is not told to enter a key that may already be there.
  locked.keys->inject(MemoryKeyStore::Failure::Locked);
  auto run = locked.transcribe(wav_of_seconds(1), 1, choices(SttProvider::Mistral));
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().kind, DictationError::Kind::KeyStore);
  EXPECT_EQ(run.error().key, MemoryKeyStore::locked_error());
}

TEST(Pipeline, BytesThatAreNoWavAreUnreadable) {
  DictationFixture f;
  f.give_key(KeyGroup::Mistral);
  const std::string stereo = [] {
    std::string w = wav_of_seconds(1);
    // Offset 22 is the low byte of the channel count: 12 bytes of RIFF header, 8 of chunk header
    // and 2 of format tag come before it. The rest of the recording stays valid.
    w[22] = 2;  // channel count
    return w;
  }();
  // The empty string is passed with a length of 1 s and still ends as Unreadable, not Empty: the
  // check for short recordings goes by the length given, not by the bytes.
  for (const std::string& bytes : {std::string("not a wav at all"), stereo, std::string()}) {
    auto run = f.transcribe(bytes, 1, choices(SttProvider::Mistral));
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().kind, DictationError::Kind::Unreadable);
    EXPECT_EQ(run.error().message(), "the recording could not be read");
  }
  EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(Pipeline, A48kHzWavIsSentAt16kHz) {
  DictationFixture f;
  f.give_key(KeyGroup::Mistral);
  f.server.on("POST", kMistralPath, mistral_text("ok"));
  auto run = f.transcribe(wav_of_seconds(2, 48000), 2, choices(SttProvider::Mistral));
  ASSERT_TRUE(run.ok()) << run.error().message();
  auto sent = f.server.requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto* file = sent[0].part("file");
  ASSERT_NE(file, nullptr);
  auto clip = read_wav(file->data);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->rate, 16000u);
  // 2 s at 48 kHz are 96 000 samples, a third of which remain. The rate in the header and the
  // sample count must change together, or the sound would play at the wrong speed.
  EXPECT_EQ(clip->samples.size(), 32000u);
}

// A held recording is sent byte for byte; one holding the single value that
// does not read back as itself is written anew, as before.
TEST(Pipeline, AHeldRecordingGoesOutAsItIs) {
  std::string lowest = wav_of_seconds(2);
  // Bytes 44 and 45 are the first sample, low byte first. 0x8000 is -32768, which the writer
  // limits to -32767, or 0x8001; that is why only the low byte differs in the expected bytes.
  lowest[44] = '\x00';
  lowest[45] = '\x80';  // -32768
  std::string rewritten = lowest;
  rewritten[44] = '\x01';  // -32767
  const std::vector<std::pair<std::string, std::string>> cases{{wav_of_seconds(2), wav_of_seconds(2)},
                                                               {lowest, rewritten}};
  for (const auto& [held, expected] : cases) {
    DictationFixture f;
    f.give_key(KeyGroup::Mistral);
    f.server.on("POST", kMistralPath, mistral_text("ok"));
    auto run = f.transcribe(held, 2, choices(SttProvider::Mistral));
    ASSERT_TRUE(run.ok()) << run.error().message();
    auto sent = f.server.requests();
    ASSERT_EQ(sent.size(), 1u);
    const auto* file = sent[0].part("file");
    ASSERT_NE(file, nullptr);
    // Compared inside EXPECT_TRUE so that a failure does not print two recordings of some 64 000
    // bytes each.
    EXPECT_TRUE(file->data == expected);
  }
}

TEST(Pipeline, PartLengthsAndHints) {
  EXPECT_EQ(part_length_seconds(SttProvider::OpenAi), 765.0);
  EXPECT_EQ(part_length_seconds(SttProvider::Gemini), 115.0);
  EXPECT_EQ(part_length_seconds(SttProvider::Mistral), 3595.0);
  EXPECT_EQ(part_length_seconds(SttProvider::Google), 55.0);
  // An infinite length means that the sound is never split, so the rules for several parts do not
  // come into play for this service.
  EXPECT_TRUE(std::isinf(part_length_seconds(SttProvider::ElevenLabs)));

  const std::vector<VocabularyTerm> terms = {{" Talvio ", {"talvia"}, true}, {"  ", {}, true}, {"Ada", {}, false},
                                             {"Ada", {}, true}};
  // Terms are trimmed, blank ones dropped, and order and repeats kept. The variants, such as
  // talvia, are not hints, and the flag at the end of a term makes no difference here.
  EXPECT_EQ(vocabulary_hints(terms), (std::vector<std::string>{"Talvio", "Ada", "Ada"}));

  // What reaches the service: Mistral gets the hints, ElevenLabs none.
  DictationFixture f;
  f.give_key(KeyGroup::Mistral);
  f.give_key(KeyGroup::ElevenLabs);
  f.server.on("POST", kMistralPath, mistral_text("ok"));
  f.server.on("POST", kElevenLabsPath, FakeReply::json(R"({"text":"ok","words":[]})"));
  for (SttProvider p : {SttProvider::Mistral, SttProvider::ElevenLabs}) {
    auto settings = choices(p);
    settings.vocabulary = terms;
    ASSERT_TRUE(f.transcribe(wav_of_seconds(1), 1, settings).ok());
  }
  auto mistral = f.server.requests_to("POST", kMistralPath);
  ASSERT_EQ(mistral.size(), 1u);
  std::vector<std::string> bias;
  for (const auto& part : mistral[0].parts)
    if (part.name == "context_bias") bias.push_back(part.data);
  EXPECT_EQ(bias, (std::vector<std::string>{"Talvio", "Ada", "Ada"}));
  auto eleven = f.server.requests_to("POST", kElevenLabsPath);
  ASSERT_EQ(eleven.size(), 1u);
  // Searches the data of each form part instead of one named field, so a hint sent under another
  // name would be found as well.
  for (const auto& part : eleven[0].parts) EXPECT_EQ(part.data.find("Talvio"), std::string::npos) << part.name;
}

TEST(Pipeline, SinglePartIsNeverRetried) {
  DictationFixture f;
  f.give_key(KeyGroup::Mistral);
  // The second reply would succeed, so a retry would show up both as a good result and as a second
  // request. With a single part even a rate limit goes straight to the caller.
  f.server.on("POST", kMistralPath, {FakeReply::json(R"({"error":{"message":"slow down"}})", 429), mistral_text("late")});
  auto run = f.transcribe(wav_of_seconds(1), 1, choices(SttProvider::Mistral));
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().kind, DictationError::Kind::Provider);
  EXPECT_EQ(run.error().provider.kind, ProviderError::Kind::RateLimited);
  EXPECT_EQ(f.server.request_count(), 1u);
}

// 120 s with Google (parts of at most 55 s) gives three parts.
TEST(Pipeline, SeveralPartsRetryPassingFailuresWithFreshWaitsPerPart) {
  DictationFixture f;
  f.give_key(KeyGroup::Google);
  // Replies are used up in order: 1 request for the first part, 3 for the second, 4 for the third,
  // 8 in all. The third part needs three retries after the second has already used two, which
  // works only if the count starts again for each part.
  f.server.on("POST", kGooglePath,
              {google_text("one"), overloaded(), overloaded(), google_text("two"), overloaded(), overloaded(),
               overloaded(), google_text("three")});
  auto run = f.transcribe(wav_of_seconds(120), 120, choices(SttProvider::Google));
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run.value(), "one two three");
  EXPECT_EQ(f.server.request_count(), 8u);
  for (const auto& request : f.server.requests()) {
    auto body = request.json;
    // The bound is 55 s of 32 000 bytes plus the 44-byte WAV header, 1 760 044 bytes, times 4/3
    // for base64. The added 4 leaves room for the division rounding down and for padding.
    ASSERT_TRUE(body);
    // Every upload is at most 55 s of 16 kHz sound (base64 of 16-bit samples).
    EXPECT_LE((*body)["audio"]["content"].get<std::string>().size(), (55u * 32000u + 44u) * 4u / 3u + 4u);
  }
}

TEST(Pipeline, APartThatKeepsFailingEndsTheRun) {
  DictationFixture f;
  f.give_key(KeyGroup::Google);
  // Four overloaded answers are the first attempt and its three retries. The text already received
  // for the first part is not returned; one failed part fails the whole run.
  f.server.on("POST", kGooglePath,
              {google_text("one"), overloaded(), overloaded(), overloaded(), overloaded(), google_text("never")});
  auto run = f.transcribe(wav_of_seconds(120), 120, choices(SttProvider::Google));
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().provider.kind, ProviderError::Kind::Overloaded);
  // One for the first part, four attempts for the second, none for the third.
  EXPECT_EQ(f.server.request_count(), 5u);

  // A failure that is not passing is not repeated, even with several parts.
  DictationFixture g;
  g.give_key(KeyGroup::Google);
  // A refused key would be refused again, so the run stops after 1 + 1 requests.
  g.server.on("POST", kGooglePath, {google_text("one"), FakeReply::json(R"({"error":{"message":"bad"}})", 401)});
  auto denied = g.transcribe(wav_of_seconds(120), 120, choices(SttProvider::Google));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().provider.kind, ProviderError::Kind::InvalidKey);
  EXPECT_EQ(g.server.request_count(), 2u);
}

// Gemini answers an empty text with NoTranscript; 130 s is two parts.
TEST(Pipeline, SkipRule) {
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    double seconds;
    std::optional<std::string> text;  // none: fails with NoTranscript
    std::size_t requests;
  };
  // With parts of at most 115 s, 130 s make two. A part without text is passed over as long as
  // another one has some, and the result then has no leading space. Only when none has text does
  // the run fail, and an answer of white space counts as none. A 10 s recording is one part, so
  // its failure ends the run and the second reply stays unused.
  const Case cases[] = {
      {"first skipped", {gemini_text(""), gemini_text("Hello")}, 130, "Hello", 2},
      {"both skipped", {gemini_text(""), gemini_text(" ")}, 130, std::nullopt, 2},
      {"single part fails at once", {gemini_text(""), gemini_text("late")}, 10, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationFixture f;
    f.give_key(KeyGroup::Google);
    f.server.on("POST", kGeminiPath, c.replies);
    auto run = f.transcribe(wav_of_seconds(c.seconds), c.seconds, choices(SttProvider::Gemini));
    if (c.text) {
      ASSERT_TRUE(run.ok()) << run.error().message();
      EXPECT_EQ(run.value(), *c.text);
    } else {
      ASSERT_FALSE(run.ok());
      EXPECT_EQ(run.error().provider.kind, ProviderError::Kind::NoTranscript);
    }
    EXPECT_EQ(f.server.request_count(), c.requests);
  }
}

TEST(Pipeline, PartTextsAreTrimmedAndJoined) {
  // The ideographic space U+3000 counts as white space too, so a text made of it is dropped like
  // an empty one.
  EXPECT_EQ(trimmed_part_texts({" hello ", "", "\u3000"}), (std::vector<std::string>{"hello"}));
  DictationFixture f;
  f.give_key(KeyGroup::Google);
  // The empty text of the middle part must not leave a double space when the parts are joined.
  // Unlike with Gemini, an empty Google text is a normal answer and not a failure.
  f.server.on("POST", kGooglePath, {google_text("a"), google_text(""), google_text("b")});
  auto run = f.transcribe(wav_of_seconds(120), 120, choices(SttProvider::Google));
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run.value(), "a b");

  // All blank and nothing skipped: an empty text, not a failure.
  DictationFixture g;
  g.give_key(KeyGroup::Mistral);
  g.server.on("POST", kMistralPath, mistral_text("  "));
  auto blank = g.transcribe(wav_of_seconds(1), 1, choices(SttProvider::Mistral));
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank.value(), "");
}

TEST(Pipeline, VocabularyCorrectsTheResult) {
  DictationFixture f;
  f.give_key(KeyGroup::Mistral);
  f.server.on("POST", kMistralPath, mistral_text("we use talvia daily"));
  auto settings = choices(SttProvider::Mistral);
  // The written form is put in place of a listed variant in the finished text, whatever the
  // service made of the hints. It happens here with the flag off.
  settings.vocabulary = {{"Talvio", {"talvia"}, false}};
  auto run = f.transcribe(wav_of_seconds(1), 1, settings);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run.value(), "we use Talvio daily");
}

TEST(Pipeline, SpeakerLinesFromMistral) {
  DictationFixture f;
  f.give_key(KeyGroup::Mistral);
  // The segment without times is dropped and uses up no speaker number. The times run to 20 s for
  // a 1 s recording and are taken as they come, without a check against its length.
  f.server.on("POST", kMistralPath,
              {FakeReply::json(R"({"text":"x","segments":[)"
                               R"({"text":"Hi talvia","start":0,"end":10,"speaker_id":"speaker_0"},)"
                               R"({"text":"no times","speaker_id":"speaker_2"},)"
                               R"({"text":"Hello","start":10,"end":20,"speaker_id":"speaker_1"}]})"),
               FakeReply::json(R"({"text":"Hi there","segments":[{"text":"untimed","speaker_id":"speaker_0"}]})")});
  auto settings = choices(SttProvider::Mistral, true);
  settings.vocabulary = {{"Talvio", {"talvia"}, false}};
  auto lines = f.transcribe(wav_of_seconds(1), 1, settings, "Person");
  ASSERT_TRUE(lines.ok()) << lines.error().message();
  // Segment texts replace the reply's plain text x, and the vocabulary is applied to them as well.
  // The name passed in stands before each number, and an empty line separates the speakers.
  EXPECT_EQ(lines.value(), "Person 1: Hi Talvio\n\nPerson 2: Hello");
  // Taken before the second run, so that the count covers the first request alone.
  auto sent = f.server.requests();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_NE(sent[0].part("diarize"), nullptr);

  auto fallback = f.transcribe(wav_of_seconds(1), 1, settings);
  ASSERT_TRUE(fallback.ok());
  // When no segment has times, nothing is left to label, and the reply's plain text is returned
  // without speaker names.
  EXPECT_EQ(fallback.value(), "Hi there");
}

TEST(Pipeline, SpeakerLinesFromElevenLabs) {
  elevenlabs::RawAnswer answer;
  auto word = [](std::string text, double start, double end, std::optional<std::string> type,
                 std::optional<std::string> speaker) {
    return elevenlabs::RawWord{std::move(text), start, end, std::move(type), std::move(speaker)};
  };
  // Spacing belongs to the segment that is open, whatever speaker it names, so the space marked
  // speaker_1 does not split Hello and you. Trailing spacing adds to the text but not to the end
  // time: the first segment ends at 2, not 2.2. A word without a start time is left out.
  answer.words = {word("Hello", 0, 1, "word", "speaker_0"), word(" ", 1, 1.1, "spacing", "speaker_1"),
                  word("you", 1.1, 2, "word", "speaker_0"), word(" ", 2, 2.2, "spacing", std::nullopt),
                  word("Hi", 2.2, 3, "word", "speaker_1"),
                  elevenlabs::RawWord{"lost", std::nullopt, 4.0, std::nullopt, std::nullopt}};
  EXPECT_EQ(elevenlabs_segments(answer),
            (std::vector<SpeakerSegment>{{"speaker_0", "Hello you ", 0, 2}, {"speaker_1", "Hi", 2.2, 3}}));
  // Without words the whole text becomes one segment of speaker_0 with both times 0, and it is not
  // trimmed at this stage.
  EXPECT_EQ(elevenlabs_segments(elevenlabs::RawAnswer{" only text ", {}}),
            (std::vector<SpeakerSegment>{{"speaker_0", " only text ", 0, 0}}));

  DictationFixture f;
  f.give_key(KeyGroup::ElevenLabs);
  f.server.on("POST", kElevenLabsPath,
              FakeReply::json(R"({"text":"Hello you Hi","words":[)"
                              R"({"text":"Hello","start":0,"end":10,"type":"word","speaker_id":"speaker_0"},)"
                              R"({"text":" ","start":10,"end":10,"type":"spacing"},)"
                              R"({"text":"Hi","start":10,"end":20,"type":"word","speaker_id":"speaker_1"}]})"));
  auto run = f.transcribe(wav_of_seconds(1), 1, choices(SttProvider::ElevenLabs, true));
  ASSERT_TRUE(run.ok()) << run.error().message();
  // No name is passed, so the label falls back to Speaker. The space collected after Hello is
  // trimmed when the lines are made.
  EXPECT_EQ(run.value(), "Speaker 1: Hello\n\nSpeaker 2: Hi");
}

TEST(Pipeline, SpeakersOnForAServiceWithoutSeparationIsPlain) {
  DictationFixture f;
  f.give_key(KeyGroup::Google);
  f.server.on("POST", kGooglePath, google_text("plain words"));
  // Asking for speakers is no error for a service that cannot tell them apart: the text comes back
  // without labels.
  auto run = f.transcribe(wav_of_seconds(1), 1, choices(SttProvider::Google, true));
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run.value(), "plain words");
}

TEST(Pipeline, SegmentsOfLaterPartsAreLabelledAndShifted) {
  std::vector<SpeakerSegment> run;
  // With several parts the label gets the part's index in front, because each part is transcribed
  // on its own and speaker_0 may be another person in the next one.
  offset_segments(run, {{"speaker_0", "a", 0, 1}}, true, 0, 0.0);
  offset_segments(run, {{"speaker_0", "b", 0.5, 2}}, true, 1, 55.25);
  // The second part begins at 55.25 s, so 0.5 and 2 become 55.75 and 57.25. These values are exact
  // in binary, which lets the segments be compared for equality.
  EXPECT_EQ(run, (std::vector<SpeakerSegment>{{"0:speaker_0", "a", 0, 1}, {"1:speaker_0", "b", 55.75, 57.25}}));
  std::vector<SpeakerSegment> single;
  offset_segments(single, {{"speaker_0", "a", 1, 2}}, false, 0, 0.0);
  // A single part needs no prefix, as its labels cannot clash with those of another.
  EXPECT_EQ(single[0].label, "speaker_0");
}

}  // namespace
}  // namespace talvio::dictation_test
