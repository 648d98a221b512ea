// The provider answer records: what each body reads as, the BadAnswer
// texts, and the conversions taken from the records.
#include <gtest/gtest.h>

#include <functional>

#include "llm/openai.hpp"
#include "providers/answer.hpp"
#include "providers/elevenlabs.hpp"
#include "providers/gemini.hpp"
#include "providers/google.hpp"
#include "providers/mistral.hpp"
#include "providers/openai.hpp"
#include "testing/ill_formed_text.hpp"
#include "tts/voices.hpp"

namespace talvio {
namespace {

// Parses a body as record T with a fixed key, the value parse_answer keeps out of its error texts.
// The two tests about hiding the key call parse_answer directly, because there the key matters and
// must be visible next to the body.
template <class T>
Result<T, ProviderError> read(std::string_view body) {
  return parse_answer<T>(body, "sk-key");
}

// Returns the error text of a body that must be refused, after checking that the kind is
// BadAnswer. If the body is accepted, the check fails with the body printed and the result is an
// empty string, which the table test below also reports as a failure.
template <class T>
std::string failure(std::string_view body) {
  auto r = read<T>(body);
  EXPECT_FALSE(r.ok()) << body;
  // A fatal ASSERT needs a function that returns void, so the helper has to leave by hand before
  // it reaches for an error that does not exist.
  if (r.ok()) return {};
  EXPECT_EQ(r.error().kind, ProviderError::Kind::BadAnswer);
  return r.error().text;
}

TEST(OpenAiAnswer, ReadsTextLanguagesAndUsage) {
  auto only_text = read<openai::RawAnswer>(R"({"text":"hallo"})");
  ASSERT_TRUE(only_text.ok());
  EXPECT_EQ(only_text->text, "hallo");
  EXPECT_FALSE(only_text->languages.has_value());
  EXPECT_FALSE(only_text->usage.has_value());

  // An empty list has to stay distinct from a missing one. The OpenAI client asks again when the
  // list is there but empty, and settles for one request when the answer has no list at all.
  auto empty_list = read<openai::RawAnswer>(R"({"text":"x","languages":[]})");
  ASSERT_TRUE(empty_list.ok());
  ASSERT_TRUE(empty_list->languages.has_value());
  EXPECT_TRUE(empty_list->languages->empty());

  // Fields may come in any order, a missing text reads as an empty string, and unknown keys are
  // skipped together with their nested values, as "x" is here. A language entry without a code and
  // one with a null code both stay in the list with an empty code, so the size is 3.
  auto full = read<openai::RawAnswer>(
      R"({"languages":[{"code":"de"},{},{"code":null}],"usage":{"type":"duration","seconds":12},"x":[1,{"y":2}]})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->text, "");
  ASSERT_EQ(full->languages->size(), 3u);
  EXPECT_EQ((*full->languages)[0].code, "de");
  EXPECT_FALSE((*full->languages)[1].code.has_value());
  EXPECT_FALSE((*full->languages)[2].code.has_value());
  EXPECT_EQ(full->usage->seconds, 12.0);

  // A record may also be written as a JSON array that gives its fields by position. Null fills the
  // place of an optional field, but the place itself must be there: the table below shows a
  // one-element array refused.
  auto array_form = read<openai::RawAnswer>(R"(["t", null, null])");
  ASSERT_TRUE(array_form.ok());
  EXPECT_EQ(array_form->text, "t");
  EXPECT_FALSE(array_form->languages.has_value());

  // White space after the value is accepted; anything else there is refused, as the "trailing" row
  // below shows.
  EXPECT_TRUE(read<openai::RawAnswer>("{\"text\":\"a\"}\r\n \t").ok());
}

TEST(AnswerRecords, RefuseBodiesThatDoNotFit) {
  struct Case {
    const char* name;
    std::string text;
    // A prefix of the error text, since the position at its end is checked separately. An empty
    // prefix matches any text, so the HTML and empty-body rows only ask for a text that names a
    // position.
    std::string expected;
  };
  // The texts are computed while this table is built, so a check that fails inside failure()
  // appears without the row's trace and is recognised by the printed body. In the first row the
  // position is the last character of null: in {"text":null} the value takes up columns 9 to 12.
  const Case cases[] = {
      {"openai null text", failure<openai::RawAnswer>(R"({"text":null})"),
       "invalid type: null, expected a string at line 1 column 12"},
      {"duplicate", failure<openai::RawAnswer>(R"({"text":"a","text":"b"})"), "duplicate field `text`"},
      {"trailing", failure<openai::RawAnswer>(R"({"text":"a"} x)"), "trailing characters"},
      {"array too short", failure<openai::RawAnswer>(R"(["t"])"),
       "invalid length 1, expected struct RawAnswer with 3 elements"},
      {"elevenlabs words null", failure<elevenlabs::RawAnswer>(R"({"words":null})"),
       "invalid type: null, expected a sequence"},
      {"quoted number", failure<elevenlabs::RawAnswer>(R"({"words":[{"start":"1.5"}]})"),
       "invalid type: string \"1.5\", expected f64"},
      {"model list without data", failure<openai::ModelList>(R"({"object":"list"})"), "missing field `data`"},
      {"entry without id", failure<mistral::ModelList>(R"({"data":[{"object":"model"}]})"), "missing field `id`"},
      {"record of wrong kind", failure<google::RawAnswer>(R"({"results":[5]})"),
       "invalid type: integer `5`, expected struct RawResult"},
      {"html page", failure<gemini::RawAnswer>("<html>"), ""},
      {"empty body", failure<mistral::RawAnswer>(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.text.empty());
    EXPECT_TRUE(c.text.starts_with(c.expected)) << c.text;
    EXPECT_NE(c.text.find(" at line "), std::string::npos) << c.text;
  }
}

TEST(AnswerRecords, BadAnswerTextHidesAnEchoedKey) {
  // The key stands both inside the value of the wrong type and after the end of the record, so
  // neither place may bring it into the text.
  auto r = parse_answer<openai::RawAnswer>(R"({"text":{"sk-key":1}} sk-key)", "sk-key");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text.find("sk-key"), std::string::npos);
  // Here the key is an accepted value and the repeated field causes the refusal. The check is on
  // message(), the form made for display, where the one above is on the raw text.
  auto s = parse_answer<openai::RawAnswer>(R"({"text":"sk-key","text":1})", "sk-key");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().find("sk-key"), std::string::npos);
}

TEST(ElevenLabsAnswer, EmptyFormsAndWords) {
  // No field of this record is required, so both the empty object and the empty array are
  // accepted. The OpenAI record differs: it refuses an array with fewer than three elements.
  auto empty = read<elevenlabs::RawAnswer>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->text, "");
  EXPECT_TRUE(empty->words.empty());
  auto empty_array = read<elevenlabs::RawAnswer>("[]");
  ASSERT_TRUE(empty_array.ok());
  EXPECT_TRUE(empty_array->words.empty());

  // The times are floating-point fields, yet a whole number such as 0 is accepted for them. A
  // quoted number is not, as the refusal table shows.
  auto words = read<elevenlabs::RawAnswer>(
      R"({"text":"Hi","words":[{"text":"Hi","start":0,"end":0.4,"type":"word","speaker_id":"speaker_0","logprob":-1}]})");
  ASSERT_TRUE(words.ok());
  ASSERT_EQ(words->words.size(), 1u);
  EXPECT_EQ(words->words[0].end, 0.4);
  EXPECT_EQ(words->words[0].type, "word");
  EXPECT_EQ(words->words[0].speaker_id, "speaker_0");
}

TEST(MistralAnswer, SegmentsBecomeSpeakerSegments) {
  auto answer = read<mistral::RawAnswer>(
      R"({"text":"a b","segments":[{"text":"a","start":1,"speaker_id":"s2"},{"start":0,"end":2.5},)"
      R"({"text":" b ","start":3,"end":1,"speaker_id":"s1"}]})");
  ASSERT_TRUE(answer.ok());
  // Counted before the conversion, because the segments are moved out in the next step and must
  // not be read from the answer afterwards.
  ASSERT_EQ(answer->segments.size(), 3u);
  auto segments = mistral::to_speaker_segments(std::move(answer->segments));
  // Three segments become two: the first has a start of 1 but no end, so it is dropped.
  ASSERT_EQ(segments.size(), 2u);
  // A missing text becomes an empty string and a missing speaker becomes speaker_1; neither costs
  // the segment its place.
  EXPECT_EQ(segments[0], (SpeakerSegment{"speaker_1", "", 0.0, 2.5}));
  // The text keeps its spaces and the times are passed on as they came, even though the end of 1
  // lies before the start of 3.
  EXPECT_EQ(segments[1], (SpeakerSegment{"s1", " b ", 3.0, 1.0}));
}

TEST(GeminiAnswer, CandidatesContentAndParts) {
  // A candidate without content still counts as an entry. The record keeps the gap visible as an
  // empty optional, and the Gemini client reports such an answer as having no transcript.
  auto empty_candidate = read<gemini::RawAnswer>(R"({"candidates":[{}]})");
  ASSERT_TRUE(empty_candidate.ok());
  ASSERT_EQ(empty_candidate->candidates.size(), 1u);
  EXPECT_FALSE(empty_candidate->candidates[0].content.has_value());

  auto empty_part = read<gemini::RawAnswer>(R"({"candidates":[{"content":{"parts":[{}],"role":"model"}}]})");
  ASSERT_TRUE(empty_part.ok());
  ASSERT_EQ(empty_part->candidates[0].content->parts.size(), 1u);
  EXPECT_FALSE(empty_part->candidates[0].content->parts[0].text.has_value());
}

TEST(GoogleAnswer, FirstAlternativeOfEachResult) {
  auto answer = read<google::RawAnswer>(
      R"({"results":[{"alternatives":[]},{"alternatives":[{"transcript":"b"},{"transcript":"c"}]},)"
      R"({"alternatives":[{"confidence":0.5}]}]})");
  ASSERT_TRUE(answer.ok());
  // Three results give two strings. The first has no alternatives and adds nothing, the second
  // gives "b" and ignores "c", and the third has an alternative without a transcript, which counts
  // as an empty string.
  EXPECT_EQ(google::first_alternatives(std::move(answer->results)), (std::vector<std::string>{"b", ""}));
  auto none = read<google::RawAnswer>("{}");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->results.empty());
}

TEST(ModelLists, KeepTranscriptionModelsInAnswerOrder) {
  auto list = read<openai::ModelList>(
      R"({"object":"list","data":[{"id":"gpt-4o","owned_by":"x"},{"id":"whisper-1"},{"id":"gpt-4o-transcribe"},)"
      R"({"id":"gpt-4o-transcribe-diarize"},{"id":"a-transcribe"}]})");
  ASSERT_TRUE(list.ok());
  // The order is that of the answer, not alphabetical: "a-transcribe" stays last. It also shows
  // that no gpt prefix is needed, while the diarize variant and plain gpt-4o are left out.
  EXPECT_EQ(openai::keep_openai_transcription_models(std::move(list->data)),
            (std::vector<std::string>{"whisper-1", "gpt-4o-transcribe", "a-transcribe"}));

  auto m = read<mistral::ModelList>(R"({"data":[{"id":"voxtral-mini-latest"},{"id":"mistral-large"}]})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(mistral::keep_mistral_transcription_models(std::move(m->data)),
            (std::vector<std::string>{"voxtral-mini-latest"}));
}

TEST(VoiceLists, EntriesAndNameFilter) {
  auto voices = json::read<std::vector<elevenlabs::Voice>>(R"([{"voice_id":"v1","name":""},{"voice_id":"v2","name":"Ann"}])");
  ASSERT_TRUE(voices.ok());
  // An empty name gives way to the voice id, so the entry for v1 still has something to show.
  EXPECT_EQ(elevenlabs::elevenlabs_voice_entries(std::move(voices).value()),
            (std::vector<VoiceEntry>{{"v1", "v1"}, {"v2", "Ann"}}));
  auto missing = json::read<std::vector<elevenlabs::Voice>>(R"([{"name":"x"}])");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("missing field `voice_id`"));

  // Only a missing or empty name is replaced by the id. A name of one space is not empty and stays
  // as it is.
  auto mistral_voices =
      json::read<std::vector<mistral::Voice>>(R"([{"id":"a","name":" ","type":"preset","languages":["de"]},{"id":"b"}])");
  ASSERT_TRUE(mistral_voices.ok());
  EXPECT_EQ(mistral::mistral_voice_entries(std::move(mistral_voices).value()),
            (std::vector<VoiceEntry>{{"a", " "}, {"b", "b"}}));

  // One name passes. The others lack a voice part, have nothing after the last hyphen, start with
  // a three-letter language, or write the region in lower case.
  EXPECT_EQ(google::keep_google_voice_names({"de-DE-Neural2-A", "de-DE", "de-DE-", "cmn-CN-Wavenet-A", "en-us-X"}),
            (std::vector<std::string>{"de-DE-Neural2-A"}));
}

TEST(SpeechAnswer, FlattenGivesEachInlineDataOnce) {
  // The data sits in different candidates, with a text part before it and a candidate without
  // content between, so flattening must step over both. The second piece has no mimeType and reads
  // with an empty one.
  auto candidates = json::read<std::vector<gemini::speech::Candidate>>(
      R"([{"content":{"parts":[{"text":"x"},{"inlineData":{"data":"A","mimeType":"audio/L16"}}]}},{},)"
      R"({"content":{"parts":[{"inlineData":{"data":"B"}}]}}])");
  ASSERT_TRUE(candidates.ok());
  auto parts = gemini::speech::flatten_answer_parts(std::move(candidates).value());
  auto a = parts.next();
  auto b = parts.next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, (gemini::speech::InlineData{"A", "audio/L16"}));
  EXPECT_EQ(*b, (gemini::speech::InlineData{"B", ""}));
  // Asked twice, because a finished sequence has to stay finished and not start again or repeat
  // its last part.
  EXPECT_FALSE(parts.next().has_value());
  EXPECT_FALSE(parts.next().has_value());
}

// A string value of an answer that is not well-formed text (a lone
// surrogate escape, an ill-formed UTF-8 sequence) reads with each such
// piece as U+FFFD, in every kind of answer, the error bodies' messages
// included; a key that is not well-formed still refuses the answer.
TEST(AnswerRecords, IllFormedTextValuesReadAsReplacementCharacters) {
  struct Reader {
    const char* name;
    const char* body;  // "@" stands for the piece
    // Turns a whole body into the one string under test, so that a single loop can cover records
    // of different types.
    std::function<std::string(std::string_view body)> text;
  };
  // Makes a refusal part of the returned string, so it shows up as a plain mismatch with its
  // reason. The record is only opened when reading succeeded.
  auto got = [](auto&& read, auto&& take) -> std::string {
    if (!read.ok()) return "refused: " + read.error().message();
    return take(*read);
  };
  // Each body holds a single "@", which the loop below replaces. The lookups use at(), so a
  // missing entry throws and does not read past the end. The last row needs no got(), because
  // provider_error_message returns a string itself.
  const Reader readers[] = {
      {"openai transcript", R"({"text":"@"})",
       [&](std::string_view b) { return got(read<openai::RawAnswer>(b), [](auto& a) { return a.text; }); }},
      {"mistral transcript", R"({"text":"@","segments":[]})",
       [&](std::string_view b) { return got(read<mistral::RawAnswer>(b), [](auto& a) { return a.text; }); }},
      {"elevenlabs words", R"({"text":"x","words":[{"text":"@","start":0,"end":1,"type":"word"}]})",
       [&](std::string_view b) {
         return got(read<elevenlabs::RawAnswer>(b), [](auto& a) { return *a.words.at(0).text; });
       }},
      {"gemini transcript", R"({"candidates":[{"content":{"parts":[{"text":"@"}]}}]})",
       [&](std::string_view b) {
         return got(read<gemini::RawAnswer>(b), [](auto& a) { return *a.candidates.at(0).content->parts.at(0).text; });
       }},
      {"google transcript", R"({"results":[{"alternatives":[{"transcript":"@"}]}]})",
       [&](std::string_view b) {
         return got(read<google::RawAnswer>(b),
                    [](auto& a) { return google::first_alternatives(std::move(a.results)).at(0); });
       }},
      {"model list", R"({"object":"list","data":[{"id":"@"}]})",
       [&](std::string_view b) { return got(read<openai::ModelList>(b), [](auto& a) { return a.data.at(0).id; }); }},
      {"chat answer", R"({"choices":[{"message":{"content":"@"}}]})",
       [&](std::string_view b) {
         return got(read<llm::OpenAiChatAnswer>(b), [](auto& a) { return *a.choices.at(0).message->content; });
       }},
      {"voice list", R"({"items":[{"id":"v","name":"@"}],"total_pages":1})",
       [&](std::string_view b) { return got(read<tts::VoicePage>(b), [](auto& a) { return a.items.at(0).name; }); }},
      {"error message", R"({"error":{"message":"@","code":400}})",
       [](std::string_view b) { return provider_error_message(b, "sk-key"); }},
  };
  for (const auto& p : talvio::testing::kIllFormedPieces) {
    SCOPED_TRACE(p.name);
    for (const Reader& r : readers) {
      SCOPED_TRACE(r.name);
      std::string body = r.body;
      body.replace(body.find('@'), 1, p.in_json);
      EXPECT_EQ(r.text(body), p.reads_as);
    }
    // A well-formed piece inside a key would only make an unknown key, which is skipped and not
    // refused, so those pieces stop here.
    if (p.well_formed) continue;
    // The piece splits the name "text". If it were replaced as in a value, the result would be an
    // unknown key and the answer would be accepted with an empty text; the check rules that out.
    const std::string bad_key = "{\"te" + p.in_json + "xt\":\"a\"}";
    EXPECT_EQ(read<openai::RawAnswer>(bad_key).error().kind, ProviderError::Kind::BadAnswer);
  }
}

}  // namespace
}  // namespace talvio

namespace talvio {
namespace {

// An answer that echoes a key holding a quote and a backslash is refused
// without showing the key, escaped as the message quotes it.
TEST(ParseAnswer, RedactsAnEscapedKey) {
  const std::string key = R"(sk-"x\y)";
  // The string in the body decodes to exactly the key. It stands where a voice record is expected,
  // so the type error quotes it, which is how the key could get into the text.
  auto bad = parse_answer<std::vector<elevenlabs::Voice>>(R"(["sk-\"x\\y"])", key);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ProviderError::Kind::BadAnswer);
  // Looks for the start of the key only, so a key that was hidden in part would fail as well.
  EXPECT_EQ(bad.error().text.find("sk-"), std::string::npos) << bad.error().text;
  // The mark proves that the text did quote the value and had it replaced; without this check, a
  // message that never mentioned the value would pass too.
  EXPECT_NE(bad.error().text.find("***"), std::string::npos) << bad.error().text;
}

}  // namespace
}  // namespace talvio
