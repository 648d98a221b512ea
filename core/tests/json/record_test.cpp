// Typed records: records shaped like the provider answers, read under the
// shared rules (object or array form, defaults, optional fields, unknown
// keys, duplicates, exact error texts with positions).
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvio::json::testing {

namespace openai {
// Reads answers into nested records and writes one record back, with the record declarations
// standing next to the structs they describe. Each provider has its own namespace, so the name
// RawAnswer can be used four times. `failure` gives the message of a refused body, or "<ok>", for
// the tables of bad input. The second half declares Prefs together with the names of its value set
// Theme, and checks its written form, the way back, and the rules for names and for arrays.
struct RawLanguage {
  std::optional<std::string> code;
};
struct RawUsage {
  std::optional<double> seconds;
};
// An optional list keeps a missing key apart from an empty list: {"text":"hello"} leaves
// `languages` without a value, while "languages":[] gives a list with no elements.
struct RawAnswer {
  std::string text;
  std::optional<std::vector<RawLanguage>> languages;
  std::optional<RawUsage> usage;
};
inline auto json_record(tag_t<RawLanguage>) {
  return record<RawLanguage>("RawLanguage", field("code", &RawLanguage::code));
}
inline auto json_record(tag_t<RawUsage>) { return record<RawUsage>("RawUsage", field("seconds", &RawUsage::seconds)); }
// The two kinds of field differ in what a gap means. With field_or a missing `text` becomes the
// empty string, but a null is still refused. With `field` on an optional member, both a missing
// key and a null leave it empty, yet its place in the array form must be filled, so ["hi"] fails
// with length 1 instead of 3.
inline auto json_record(tag_t<RawAnswer>) {
  return record<RawAnswer>("RawAnswer", field_or("text", &RawAnswer::text), field("languages", &RawAnswer::languages),
                           field("usage", &RawAnswer::usage));
}
}  // namespace openai

namespace elevenlabs {
struct RawWord {
  std::optional<std::string> text;
  std::optional<double> start;
  std::optional<double> end;
  std::optional<std::string> type;
  std::optional<std::string> speaker_id;
};
// Here the words are a plain list and not an optional one, so a missing key and an empty list look
// the same to the caller, and null is refused.
struct RawAnswer {
  std::string text;
  std::vector<RawWord> words;
};
// All five members are optional, so a word given as an object may leave out any of them, but one
// given as an array needs five values.
inline auto json_record(tag_t<RawWord>) {
  return record<RawWord>("RawWord", field("text", &RawWord::text), field("start", &RawWord::start),
                         field("end", &RawWord::end), field("type", &RawWord::type),
                         field("speaker_id", &RawWord::speaker_id));
}
inline auto json_record(tag_t<RawAnswer>) {
  return record<RawAnswer>("RawAnswer", field_or("text", &RawAnswer::text), field_or("words", &RawAnswer::words));
}
}  // namespace elevenlabs

namespace gemini {
struct TextPart {
  std::optional<std::string> text;
};
struct Content {
  std::vector<TextPart> parts;
};
// The optional content tells a candidate without the key from one whose content has an empty list
// of parts.
struct Candidate {
  std::optional<Content> content;
};
struct RawAnswer {
  std::vector<Candidate> candidates;
};
inline auto json_record(tag_t<TextPart>) { return record<TextPart>("TextPart", field("text", &TextPart::text)); }
inline auto json_record(tag_t<Content>) { return record<Content>("Content", field_or("parts", &Content::parts)); }
inline auto json_record(tag_t<Candidate>) {
  return record<Candidate>("Candidate", field("content", &Candidate::content));
}
inline auto json_record(tag_t<RawAnswer>) {
  return record<RawAnswer>("RawAnswer", field_or("candidates", &RawAnswer::candidates));
}
}  // namespace gemini

namespace google {
struct RawAlternative {
  std::string transcript;
};
struct RawResult {
  std::vector<RawAlternative> alternatives;
};
struct RawAnswer {
  std::vector<RawResult> results;
};
inline auto json_record(tag_t<RawAlternative>) {
  return record<RawAlternative>("RawAlternative", field_or("transcript", &RawAlternative::transcript));
}
inline auto json_record(tag_t<RawResult>) {
  return record<RawResult>("RawResult", field_or("alternatives", &RawResult::alternatives));
}
inline auto json_record(tag_t<RawAnswer>) {
  return record<RawAnswer>("RawAnswer", field_or("results", &RawAnswer::results));
}
}  // namespace google

namespace models {
// `id` is a plain string declared with `field`, so it has no default to fall back on and a missing
// key is an error.
struct ModelEntry {
  std::string id;
};
struct ModelList {
  std::vector<ModelEntry> data;
};
inline auto json_record(tag_t<ModelEntry>) { return record<ModelEntry>("ModelEntry", field("id", &ModelEntry::id)); }
// `data` is required as well, so {} is refused as a model list, whereas the provider answers above
// accept it.
inline auto json_record(tag_t<ModelList>) { return record<ModelList>("ModelList", field("data", &ModelList::data)); }
}  // namespace models

template <class T>
std::string failure(std::string_view body) {
  auto r = read<T>(body);
  return r ? "<ok>" : r.error().message();
}

TEST(JsonRecord, OptionalFieldsAreAbsentAndDefaultsApplyWhenKeysAreMissing) {
  auto only_text = read<openai::RawAnswer>(R"({"text":"hello"})");
  ASSERT_TRUE(only_text) << only_text.error().message();
  EXPECT_EQ(only_text->text, "hello");
  EXPECT_FALSE(only_text->languages);
  EXPECT_FALSE(only_text->usage);

  auto empty_list = read<openai::RawAnswer>(R"({"text":"","languages":[]})");
  ASSERT_TRUE(empty_list);
  ASSERT_TRUE(empty_list->languages);
  EXPECT_TRUE(empty_list->languages->empty());

  // The three entries show that {} and a null code both end up empty and still count as elements.
  // `type` is unknown to RawUsage and is passed over, and the integer 12 is accepted for a double.
  auto rich = read<openai::RawAnswer>(
      R"({"languages":[{"code":"de"},{},{"code":null}],"usage":{"type":"duration","seconds":12}})");
  ASSERT_TRUE(rich) << rich.error().message();
  EXPECT_EQ(rich->text, "");
  // The ASSERT on the size ends the test before the indexing below could reach past the end of the
  // list.
  ASSERT_EQ(rich->languages->size(), 3u);
  EXPECT_EQ((*rich->languages)[0].code, "de");
  EXPECT_FALSE((*rich->languages)[1].code);
  EXPECT_FALSE((*rich->languages)[2].code);
  EXPECT_EQ(rich->usage->seconds, 12.0);

  auto eleven = read<elevenlabs::RawAnswer>("{}");
  ASSERT_TRUE(eleven);
  EXPECT_EQ(eleven->text, "");
  EXPECT_TRUE(eleven->words.empty());
}

TEST(JsonRecord, NestedRecordsAndListsKeepTheirOrder) {
  auto g = read<gemini::RawAnswer>(R"({"candidates":[{},{"content":{"parts":[{},{"text":"a"}]}}]})");
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_EQ(g->candidates.size(), 2u);
  EXPECT_FALSE(g->candidates[0].content);
  ASSERT_EQ(g->candidates[1].content->parts.size(), 2u);
  EXPECT_FALSE(g->candidates[1].content->parts[0].text);
  EXPECT_EQ(g->candidates[1].content->parts[1].text, "a");

  // The two raw strings join into one text with three results: one without alternatives, one with
  // two, and one whose alternative has no transcript and so gets the empty string.
  auto goo = read<google::RawAnswer>(
      R"({"results":[{"alternatives":[]},{"alternatives":[{"transcript":"b"},{"transcript":"c"}]},)"
      R"({"alternatives":[{"confidence":0.5}]}]})");
  ASSERT_TRUE(goo) << goo.error().message();
  ASSERT_EQ(goo->results.size(), 3u);
  EXPECT_TRUE(goo->results[0].alternatives.empty());
  EXPECT_EQ(goo->results[1].alternatives[1].transcript, "c");
  EXPECT_EQ(goo->results[2].alternatives[0].transcript, "");

  // The unknown keys include one with a nested value, `owned_by`, which must be skipped as a whole
  // for the closing brace to be found.
  auto list = read<models::ModelList>(R"({"object":"list","data":[{"id":"whisper-1","created":1,"owned_by":{"a":[]}}]})");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->data.size(), 1u);
  EXPECT_EQ(list->data[0].id, "whisper-1");
}

TEST(JsonRecord, ArrayFormFillsFieldsInOrder) {
  auto full = read<openai::RawAnswer>(R"(["hi",null,null])");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->text, "hi");
  EXPECT_FALSE(full->languages);
  EXPECT_FALSE(full->usage);

  // Both fields of this record have defaults, so the array may be empty.
  auto eleven = read<elevenlabs::RawAnswer>("[]");
  ASSERT_TRUE(eleven);
  EXPECT_TRUE(eleven->words.empty());

  // The outer array is the answer, the next one the list of words, and the innermost one a single
  // word, whose values fill text, start, end, type and speaker_id in that order.
  auto nested = read<elevenlabs::RawAnswer>(R"(["x",[["w",0,0.5,"word","s1"]]])");
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(nested->words[0].speaker_id, "s1");
  EXPECT_EQ(nested->words[0].end, 0.5);
}

struct FailureCase {
  std::string body;
  std::string message;
};

TEST(JsonRecord, BadAnswersGiveTheExactProblemAndPosition) {
  // A missing field or a short array is placed at the closing bracket, as in ["hi"] at column 6,
  // because only there is the gap certain. A repeated key is placed at its closing quote. Errors
  // inside skipped values count as well, as the two cases with `other` show.
  const FailureCase openai_cases[] = {
      {R"({"text":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"text":"a","text":"b"})", "duplicate field `text` at line 1 column 18"},
      {R"({"text":"a","text":"a"})", "duplicate field `text` at line 1 column 18"},
      // The duplicate is refused before its value is read, malformed or not.
      {R"({"text":"a","text":{)", "duplicate field `text` at line 1 column 18"},
      {R"(["hi"])", "invalid length 1, expected struct RawAnswer with 3 elements at line 1 column 6"},
      {R"(["hi",null,null,1])", "trailing characters at line 1 column 17"},
      {R"({"text":"a"}x)", "trailing characters at line 1 column 13"},
      {"\"text\"", "invalid type: string \"text\", expected struct RawAnswer at line 1 column 6"},
      {R"({"usage":{"seconds":"12"}})", "invalid type: string \"12\", expected f64 at line 1 column 24"},
      {R"({"usage":[]})", "invalid length 0, expected struct RawUsage with 1 element at line 1 column 11"},
      {R"({"languages":{}})", "invalid type: map, expected a sequence at line 1 column 14"},
      {"<html><body>Bad gateway</body></html>", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"text":"cut)", "EOF while parsing a string at line 1 column 12"},
      {R"({"other":[1,2,}, "text":"x"})", "expected value at line 1 column 15"},
      {R"({"other":{"a":1,}, "text":"x"})", "trailing comma at line 1 column 17"},
  };
  for (const auto& c : openai_cases) EXPECT_EQ(failure<openai::RawAnswer>(c.body), c.message) << c.body;

  EXPECT_EQ(failure<elevenlabs::RawAnswer>(R"({"words":null})"),
            "invalid type: null, expected a sequence at line 1 column 13");
  EXPECT_EQ(failure<elevenlabs::RawAnswer>(R"({"words":[{"start":"0.5"}]})"),
            "invalid type: string \"0.5\", expected f64 at line 1 column 24");
  EXPECT_EQ(failure<elevenlabs::RawAnswer>(R"({"words":[[]]})"),
            "invalid length 0, expected struct RawWord with 5 elements at line 1 column 12");
  EXPECT_EQ(failure<models::ModelList>("{}"), "missing field `data` at line 1 column 2");
  EXPECT_EQ(failure<models::ModelList>(R"({"data":[{"object":"model"}]})"),
            "missing field `id` at line 1 column 27");
  EXPECT_EQ(failure<models::ModelList>("{\n  \"data\": [\n    {\"id\": 7}\n  ]\n}"),
            "invalid type: integer `7`, expected a string at line 3 column 12");
  // Keys are compared with case: `ID` counts as unknown, and then `id` is missing.
  EXPECT_EQ(failure<models::ModelList>(R"({"data":[{"ID":"x"}]})"), "missing field `id` at line 1 column 19");
}

TEST(JsonRecord, ABodyFollowedByALineBreakIsRead) {
  EXPECT_EQ(failure<models::ModelList>("{\"data\":[]}\r\n"), "<ok>");
}

// ---- writing ------------------------------------------------------------------

enum class Theme { system, light, dark };

}  // namespace talvio::json::testing

// Named before the record below uses the type, so every use sees it.
template <>
struct talvio::json::ValueSetNames<talvio::json::testing::Theme> {
  // This text appears in messages, as in "expected enum Theme".
  static constexpr std::string_view type = "Theme";
  // The order must follow the enumerators, since the names carry no other link to them. It is also
  // the order in which the message for an unknown name lists them.
  static constexpr std::array<std::string_view, 3> names{"system", "light", "dark"};
};

namespace talvio::json::testing {

// The member initializers serve as the defaults for reading: a key or an array place left out
// keeps the value given here.
struct Prefs {
  std::optional<std::string> language;
  Theme theme = Theme::system;
  std::uint16_t limit = 25;
  float speed = 1.0f;
  std::map<std::string, std::string> models;
  std::vector<std::string> terms;
  std::optional<std::uint64_t> checked;
};
// Moving an entry changes the written text and the meaning of the array form, where the values are
// matched by place alone.
inline auto json_record(tag_t<Prefs>) {
  return record<Prefs>("Prefs", field_or("language", &Prefs::language), field_or("theme", &Prefs::theme),
                       field_or("limit", &Prefs::limit), field_or("speed", &Prefs::speed),
                       field_or("models", &Prefs::models), field_or("terms", &Prefs::terms),
                       field_or("checked", &Prefs::checked));
}

}  // namespace talvio::json::testing


namespace talvio::json::testing {

TEST(JsonRecord, WritesEveryFieldInDeclaredOrderWithMapsSorted) {
  Prefs p;
  // Inserted before "gemini" on purpose: std::map sorts its keys, so the text must show "gemini"
  // first.
  p.models["openai"] = "whisper-1";
  p.models["gemini"] = "flash";
  p.speed = 1.1f;
  // The largest u64 has to appear with all its digits; passed through a double it would be rounded
  // to 18446744073709551616.
  p.checked = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(write(p),
            R"({"language":null,"theme":"system","limit":25,"speed":1.1,)"
            R"("models":{"gemini":"flash","openai":"whisper-1"},"terms":[],"checked":18446744073709551615})");

  // In the pretty style an empty map and an empty list stay on one line, 1.0 keeps its fraction,
  // and no line break follows the last brace.
  EXPECT_EQ(write(Prefs{}, Style::pretty),
            "{\n"
            "  \"language\": null,\n"
            "  \"theme\": \"system\",\n"
            "  \"limit\": 25,\n"
            "  \"speed\": 1.0,\n"
            "  \"models\": {},\n"
            "  \"terms\": [],\n"
            "  \"checked\": null\n"
            "}");
}

// The values differ from the defaults, so a field lost on the way can't go unnoticed; `limit` and
// `checked` are 0 where the defaults are 25 and null. The tab and the quotes need escapes in the
// text.
TEST(JsonRecord, WrittenRecordsReadBackAsWritten) {
  Prefs p;
  p.language = "de";
  p.theme = Theme::dark;
  p.limit = 0;
  p.speed = 0.1f;
  p.models = {{"a", "x\ty"}};
  p.terms = {"Quorvex", "\"quoted\""};
  p.checked = 0;
  for (Style style : {Style::compact, Style::pretty}) {
    const std::string text = write(p, style);
    auto back = read<Prefs>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(write(*back, style), text);
    // An exact comparison is right here: 0.1 has no exact binary form, so the written digits must
    // lead back to the very same float.
    EXPECT_EQ(back->speed, 0.1f);
  }
}

TEST(JsonRecord, ValueSetsMatchNamesExactly) {
  // A name may stand as a string or as the only key of an object whose value is null. A second key
  // is refused at its closing quote, column 29, and an empty object at its closing brace, column
  // 11.
  const FailureCase cases[] = {
      {R"({"theme":"dark"})", "<ok>"},
      {R"({"theme":{"dark":null}})", "<ok>"},
      {R"({"theme":"Dark"})", "unknown variant `Dark`, expected one of `system`, `light`, `dark` at line 1 column 15"},
      {R"({"theme":null})", "invalid type: null, expected enum Theme at line 1 column 13"},
      {R"({"theme":{"dark":1}})", "invalid type: integer `1`, expected unit at line 1 column 18"},
      {R"({"theme":{"dark":null,"light":null}})", "expected a map with a single key at line 1 column 29"},
      {R"({"theme":{}})", "expected a map with a single key at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<Prefs>(c.body), c.message) << c.body;
  // The table shows only that the object form is accepted; this checks that it gives the right
  // enumerator.
  auto dark = read<Prefs>(R"({"theme":{"dark":null}})");
  ASSERT_TRUE(dark);
  EXPECT_EQ(dark->theme, Theme::dark);
}

TEST(JsonRecord, PositionalFormWithDefaultsAndTooManyValues) {
  auto one = read<Prefs>(R"(["es"])");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->language, "es");
  EXPECT_EQ(one->limit, 25);
  // Prefs has seven fields, so the eighth value is one too many and is reported where it starts,
  // at column 33.
  EXPECT_EQ(failure<Prefs>(R"([null,"light",10,1.5,{},[],null,1])"), "trailing characters at line 1 column 33");
}

}  // namespace talvio::json::testing
