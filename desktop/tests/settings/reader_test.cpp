// The two settings readers over one table of file texts: strict at the top,
// lenient inside the sub-records, and the checks only raw text can fail.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "settings_test_support.hpp"
#include "state/settings.hpp"

using namespace talvio;
using namespace talvio::desktop;

namespace {

using Edit = std::function<void(Settings&)>;

// One row of the tables. Whether `expect` holds a function decides the kind of row: if it does,
// the text must load and equal the defaults after the edit; if it is empty, the text must be
// refused.
struct Case {
  const char* name;
  std::string text;
  // Valid: the record is the defaults with this edit applied.
  Edit expect;
  // Invalid: a part of the reader's message (empty: any message).
  const char* error = nullptr;
  // Only the raw text can fail this way (a parsed argument cannot hold a
  // byte-order mark, trailing text or a repeated key).
  bool text_only = false;
};

// The default edit is a function that does nothing, not an empty one, because an empty `expect`
// would turn the row into an invalid one. A row without an edit therefore says that the text loads
// and yields exactly the defaults.
Case valid(const char* name, std::string text, Edit expect = [](Settings&) {}) {
  return {name, std::move(text), std::move(expect)};
}
// Passing nullptr leaves `expect` empty, which marks the row as invalid. The default error "" is
// found in every string, so such a row accepts any message and checks only that the text is
// refused.
Case invalid(const char* name, std::string text, const char* error = "", bool text_only = false) {
  return {name, std::move(text), nullptr, error, text_only};
}

// For example, 3 levels give "[[[]]]".
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The top level is strict: a wrong type or an unknown variant in a known key refuses the whole
// record, and so does a known key given twice. Unknown keys are skipped, even repeated, and keys
// are compared with their case, so "Theme" is unknown and its null does no harm. The sub-records
// are the exception: a `dictation`, `ai` or `speech` of the wrong type just leaves the defaults.
// liveTranscript is also forgiving, since 1 or "true" leaves its default, whereas the consent
// refuses both.
std::vector<Case> top_level_cases() {
  // Two limits are tested on both sides. Depth: the top object counts as one level, so 126 arrays
  // inside `dictation` make 127 and load, while 127 arrays make 128 and are refused; under an
  // unknown key even 400 pass. Numbers: 18446744073709551615 is the largest 64-bit value and
  // loads, one more is refused. historyLimit takes only the integers 0, 10, 25 and 50, so 25.0 and
  // "25" fail although they look like an allowed value.
  return {
      valid("empty object", "{}"),
      valid("empty array", "[]"),
      valid("white space around", " \r\n\t{}\n\n  "),
      invalid("only null", "null", "expected struct Settings"),
      invalid("only a number", "42", "expected struct Settings"),
      invalid("only a string", "\"settings\"", "expected struct Settings"),
      invalid("empty text", ""),
      invalid("plain words", "these are not settings"),
      invalid("byte-order mark", "\xEF\xBB\xBF{}", "at line 1 column 1", true),
      invalid("text after the object", "{} x", "", true),
      invalid("second object", "{}{}", "", true),
      // Text that could not be written back must not load.
      invalid("bytes that are not UTF-8", "{\"dictation\": {\"shortcut\": \"\xFF\"}}"),
      invalid("lone surrogate escape", R"({"dictation": {"shortcut": "\ud800"}})"),
      valid("escaped pair", R"({"dictation": {"shortcut": "\ud83d\ude00 \u00fc"}})",
            [](Settings& s) { s.dictation.shortcut = "\xF0\x9F\x98\x80 \xC3\xBC"; }),
      invalid("malformed inside dictation", R"({"dictation": {"provider": }})"),
      invalid("malformed unknown value", R"({"extra": [1, 2,]})"),
      valid("unknown key skipped", R"({"extra": {"a": [1, {"b": null}]}, "theme": "dark"})",
            [](Settings& s) { s.theme = Theme::Dark; }),
      valid("unknown key repeated", R"({"extra": 1, "extra": 2})"),
      valid("key differing only in case is unknown", R"({"UiLanguage": "xx", "Theme": null})"),
      invalid("known key repeated", R"({"theme": "dark", "theme": "light"})", "duplicate field `theme`", true),
      invalid("repeated key in a theme object", R"({"theme": {"dark": null, "dark": null}})",
              "duplicate field `dark`", true),
      invalid("repeated key in a language object", R"({"uiLanguage": {"de": null, "de": null}})",
              "duplicate field `de`", true),
      valid("theme object", R"({"theme": {"dark": null}})", [](Settings& s) { s.theme = Theme::Dark; }),
      valid("repeated key inside dictation takes the last",
            R"({"dictation": {"provider": "google", "provider": "openai"}})",
            [](Settings& s) { s.dictation.provider = SttProvider::OpenAi; }),
      // The top object is the first level.
      valid("127 levels", R"({"dictation": )" + nested_arrays(126) + "}"),
      invalid("128 levels", R"({"dictation": )" + nested_arrays(127) + "}", "recursion limit exceeded", true),
      valid("unknown key has no depth limit", R"({"deep": )" + nested_arrays(400) + "}"),
      invalid("128 levels in the positional form", "[" + nested_arrays(127) + "]", "recursion limit", true),

      valid("positional uiLanguage", R"(["de"])", [](Settings& s) { s.ui_language = UiLanguage::De; }),
      valid("positional all ten",
            R"(["es", "light", false, 10, 7, {"speakers": true}, null, [], true, false])",
            [](Settings& s) {
              // In the array form the position decides the field, in the order in which this edit
              // assigns them. A shorter array is fine, the remaining fields keep their defaults:
              // ["de"] sets only the language.
              s.ui_language = UiLanguage::Es;
              s.theme = Theme::Light;
              s.history_enabled = false;
              s.history_limit = HistoryLimit::Ten;
              s.last_update_check = 7;
              // The sixth entry is the dictation object. The seventh and eighth, null and an empty
              // array, have no line here because they leave their sub-records at the defaults.
              s.dictation.speakers = true;
              // These are the ninth and tenth entries. An eleventh is refused with "invalid length
              // 11", even when the ten before it are valid.
              s.live_transcript = true;
              s.data_processing_consent = false;
            }),
      invalid("positional eleven", R"([null, "system", true, 25, null, {}, {}, {}, false, null, 1])",
              "invalid length 11"),
      invalid("positional refused value", R"([null, "Dark"])", "unknown variant `Dark`"),

      valid("historyLimit 0 keeps all", R"({"historyLimit": 0})",
            [](Settings& s) { s.history_limit = HistoryLimit::All; }),
      valid("historyLimit 50", R"({"historyLimit": 50})",
            [](Settings& s) { s.history_limit = HistoryLimit::Fifty; }),
      invalid("historyLimit 7", R"({"historyLimit": 7})", "history limit must be 0, 10, 25 or 50, got 7"),
      invalid("historyLimit 25.0", R"({"historyLimit": 25.0})"),
      invalid("historyLimit -10", R"({"historyLimit": -10})"),
      invalid("historyLimit 70000", R"({"historyLimit": 70000})"),
      invalid("historyLimit as text", R"({"historyLimit": "25"})"),
      invalid("historyLimit null", R"({"historyLimit": null})"),

      invalid("theme null", R"({"theme": null})"),
      invalid("theme capitalised", R"({"theme": "Dark"})", "unknown variant `Dark`"),
      valid("theme as single-key object", R"({"theme": {"dark": null}})",
            [](Settings& s) { s.theme = Theme::Dark; }),
      invalid("theme object with a second key", R"({"theme": {"dark": null, "light": null}})"),
      invalid("theme object with a value", R"({"theme": {"dark": 1}})"),
      valid("uiLanguage null", R"({"uiLanguage": null})"),
      valid("uiLanguage es", R"({"uiLanguage": "es"})", [](Settings& s) { s.ui_language = UiLanguage::Es; }),
      valid("uiLanguage as single-key object", R"({"uiLanguage": {"de": null}})",
            [](Settings& s) { s.ui_language = UiLanguage::De; }),
      invalid("uiLanguage unknown", R"({"uiLanguage": "fr"})"),
      invalid("historyEnabled null", R"({"historyEnabled": null})"),
      valid("historyEnabled false", R"({"historyEnabled": false})",
            [](Settings& s) { s.history_enabled = false; }),

      valid("liveTranscript null", R"({"liveTranscript": null})"),
      valid("liveTranscript 1", R"({"liveTranscript": 1})"),
      valid("liveTranscript as text", R"({"liveTranscript": "true"})"),
      valid("liveTranscript true", R"({"liveTranscript": true})", [](Settings& s) { s.live_transcript = true; }),

      valid("consent true", R"({"dataProcessingConsent": true})",
            [](Settings& s) { s.data_processing_consent = true; }),
      valid("consent false", R"({"dataProcessingConsent": false})",
            [](Settings& s) { s.data_processing_consent = false; }),
      valid("consent null", R"({"dataProcessingConsent": null})"),
      invalid("consent number", R"({"dataProcessingConsent": 1})"),
      invalid("consent text", R"({"dataProcessingConsent": "true"})"),

      valid("lastUpdateCheck 0", R"({"lastUpdateCheck": 0})", [](Settings& s) { s.last_update_check = 0; }),
      valid("lastUpdateCheck max", R"({"lastUpdateCheck": 18446744073709551615})",
            [](Settings& s) { s.last_update_check = 18446744073709551615ull; }),
      invalid("lastUpdateCheck beyond 64 bits", R"({"lastUpdateCheck": 18446744073709551616})"),
      invalid("lastUpdateCheck -1", R"({"lastUpdateCheck": -1})"),
      invalid("lastUpdateCheck 1.5", R"({"lastUpdateCheck": 1.5})"),

      valid("dictation a number", R"({"dictation": 3})"),
      valid("dictation a string", R"({"dictation": "x"})"),
      valid("dictation an array", R"({"dictation": [1]})"),
      valid("dictation null", R"({"dictation": null})"),
      valid("ai and speech not objects", R"({"ai": [], "speech": "fast"})"),
  };
}

// All rows here are valid ones: inside `dictation` a value that does not fit is dropped and its
// field keeps the default, without an effect on its neighbours. Names must match exactly, so
// "Google" or " google" selects no provider. The language is the exception, as its case is folded:
// "DE-de" becomes "de-DE", but "de", "de_DE" and a trailing blank match nothing.
std::vector<Case> dictation_cases() {
  // Puts the text under the `dictation` key, so each row shows only the sub-record.
  auto dictation = [](const std::string& body) { return R"({"dictation": )" + body + "}"; };
  // The vocabulary row shows the leniency at each depth. The entries "bare", {"term": 5} and the
  // one without a term are dropped whole. In the last entry only the variant 3 is dropped, and the
  // unusable `fuzzy` falls back to true. An empty term is still text and stays. In the models row
  // the number under "google" is dropped while the empty "openai" text is kept, because filling in
  // model names is left to normalize_dictation_models.
  return {
      valid("provider other case", dictation(R"({"provider": "Google"})")),
      valid("provider with a blank", dictation(R"({"provider": " google"})")),
      valid("provider a number", dictation(R"({"provider": 3})")),
      valid("provider google", dictation(R"({"provider": "google"})"),
            [](Settings& s) { s.dictation.provider = SttProvider::Google; }),
      valid("language folded to the table form", dictation(R"({"language": "DE-de"})"),
            [](Settings& s) { s.dictation.language = "de-DE"; }),
      valid("language only a language part", dictation(R"({"language": "de"})")),
      valid("language with an underscore", dictation(R"({"language": "de_DE"})")),
      valid("language with a trailing blank", dictation(R"({"language": "de-DE "})")),
      valid("language auto", dictation(R"({"language": "auto"})")),
      valid("inputDevice a number", dictation(R"({"inputDevice": 5})")),
      valid("inputDevice empty text", dictation(R"({"inputDevice": "", "inputDeviceName": "Mic"})"),
            [](Settings& s) {
              // An empty text counts as a given value: the field holds "" and is not left unset,
              // unlike in the row above, where the number 5 leaves it at the default.
              s.dictation.input_device = "";
              s.dictation.input_device_name = "Mic";
            }),
      valid("shortcut kept as given", dictation(R"({"shortcut": "Alt+Space"})"),
            [](Settings& s) { s.dictation.shortcut = "Alt+Space"; }),
      valid("copyAfter dictation", dictation(R"({"copyAfter": "dictation"})"),
            [](Settings& s) { s.dictation.copy_after = CopyAfter::Dictation; }),
      valid("copyAfter other case", dictation(R"({"copyAfter": "Dictation"})")),
      valid("copyAfter true", dictation(R"({"copyAfter": true})")),
      valid("copyAfter object with two members", dictation(R"({"copyAfter": {"field": null, "off": null}})")),
      valid("copyAfter single-key object", dictation(R"({"copyAfter": {"field": null}})"),
            [](Settings& s) { s.dictation.copy_after = CopyAfter::Field; }),
      valid("refused member leaves the others", dictation(R"({"copyAfter": "always", "provider": "google"})"),
            [](Settings& s) { s.dictation.provider = SttProvider::Google; }),
      valid("vocabulary leniency",
            dictation(R"({"vocabulary": ["bare", {"term": 5}, {"variants": ["x"]},
                {"term": "Talvio", "variants": ["tal vio", 3, "talvyo"], "fuzzy": "no"}]})"),
            [](Settings& s) { s.dictation.vocabulary = {{"Talvio", {"tal vio", "talvyo"}, true}}; }),
      valid("vocabulary a single object", dictation(R"({"vocabulary": {"term": "x"}})")),
      valid("vocabulary empty term kept", dictation(R"({"vocabulary": [{"term": "", "fuzzy": false}]})"),
            [](Settings& s) { s.dictation.vocabulary = {{"", {}, false}}; }),
      valid("models keep text entries only",
            dictation(R"({"models": {"openai": "", "gemini": "gemini-x", "mine": "m", "google": 1}})"),
            [](Settings& s) { s.dictation.models = {{"gemini", "gemini-x"}, {"mine", "m"}, {"openai", ""}}; }),
      valid("unknown dictation member ignored", dictation(R"({"color": "red", "speakers": true})"),
            [](Settings& s) { s.dictation.speakers = true; }),
  };
}

// `ai` and `speech` follow the same lenient rule, and again all rows are valid. Each provider list
// is separate: "google" is accepted for speech but not for `ai`, and "anthropic" is not accepted
// for speech. The single-key object form that works for `theme` and `copyAfter` is not taken here
// for the `ai` provider or responseLanguage, and both stay at the default.
std::vector<Case> ai_speech_cases() {
  auto ai = [](const std::string& body) { return R"({"ai": )" + body + "}"; };
  auto speech = [](const std::string& body) { return R"({"speech": )" + body + "}"; };
  // Builds the edit for one expected speed. The inner function copies the value, since the
  // parameter is gone by the time run_cases calls the edit.
  auto speed = [](float value) { return [value](Settings& s) { s.speech.speed = value; }; };
  // The speed rows separate two outcomes. A positive number that fits a float is clamped to 0.25
  // to 4, so 0.1 gives 0.25, and both 9 and 3.4e38 give 4. A value that is zero, negative, beyond
  // the float range or not a number is dropped and leaves the default: 1e39 is too large for a
  // float, so it is not clamped to 4, and 1e-50 would become zero as a float, so it is not raised
  // to 0.25.
  return {
      valid("ai empty object", ai("{}")),
      valid("ai provider only", ai(R"({"provider": "openai"})"),
            [](Settings& s) { s.ai.provider = LlmProvider::OpenAi; }),
      valid("ai provider capitals", ai(R"({"provider": "OPENAI"})")),
      valid("ai provider leading blank", ai(R"({"provider": " openai"})")),
      valid("ai provider of another kind", ai(R"({"provider": "google"})")),
      valid("ai provider a number", ai(R"({"provider": 3})")),
      valid("ai provider as single-key object", ai(R"({"provider": {"openai": null}})")),
      valid("ai key with a capital is unknown", ai(R"({"Provider": "openai"})")),
      valid("responseLanguage auto", ai(R"({"responseLanguage": "auto"})")),
      valid("responseLanguage capitals", ai(R"({"responseLanguage": "DE"})")),
      valid("responseLanguage null", ai(R"({"responseLanguage": null})")),
      valid("responseLanguage as object", ai(R"({"responseLanguage": {"de": null}})")),
      valid("responseLanguage es", ai(R"({"responseLanguage": "es"})"),
            [](Settings& s) { s.ai.response_language = ResponseLanguage::Es; }),
      valid("autoSummary false", ai(R"({"autoSummary": false})"), [](Settings& s) { s.ai.auto_summary = false; }),
      valid("autoSummary null", ai(R"({"autoSummary": null})")),
      valid("autoSummary 0", ai(R"({"autoSummary": 0})")),
      valid("autoSummary text", ai(R"({"autoSummary": "false"})")),
      valid("ai models", ai(R"({"models": {"mistral": "mistral-small-latest", "gemini": 5, "google": ""}})"),
            [](Settings& s) { s.ai.models = {{"google", ""}, {"mistral", "mistral-small-latest"}}; }),
      valid("ai models an array", ai(R"({"models": ["a"]})")),
      valid("speech provider of another kind", speech(R"({"provider": "anthropic"})")),
      valid("speech provider google", speech(R"({"provider": "google"})"),
            [](Settings& s) { s.speech.provider = TtsProvider::Google; }),
      valid("voices a string", speech(R"({"voices": "alloy"})")),
      valid("speed 1.25", speech(R"({"speed": 1.25})"), speed(1.25f)),
      valid("speed 1.1", speech(R"({"speed": 1.1})"), speed(1.1f)),
      valid("speed 0.1 clamped", speech(R"({"speed": 0.1})"), speed(0.25f)),
      valid("speed 9 clamped", speech(R"({"speed": 9})"), speed(4.0f)),
      valid("speed 4", speech(R"({"speed": 4})"), speed(4.0f)),
      valid("speed near the float maximum clamped", speech(R"({"speed": 3.4e38})"), speed(4.0f)),
      valid("speed 0", speech(R"({"speed": 0})")),
      valid("speed -1", speech(R"({"speed": -1})")),
      valid("speed beyond float range", speech(R"({"speed": 1e39})")),
      valid("speed too small for a float", speech(R"({"speed": 1e-50})")),
      valid("speed as text", speech(R"({"speed": "1.5"})")),
      valid("speed true", speech(R"({"speed": true})")),
      valid("speed null", speech(R"({"speed": null})")),
  };
}

// Each row goes through the reader for file text first and then, where the text also parses as
// JSON, through the reader for command arguments. Running both over one table keeps the two from
// drifting apart: a change to the rules of one has to be made in the other.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto from_text = deserialize_settings(c.text);
    if (c.expect) {
      // The expected record starts from the defaults, so each field the edit does not name is
      // checked against its default too.
      Settings expected;
      c.expect(expected);
      // A fatal failure leaves this function, so the rows after a wrong verdict are not run. A
      // wrong value in an accepted record is only noted, and the loop goes on.
      ASSERT_TRUE(from_text.ok()) << from_text.error();
      EXPECT_EQ(from_text.value(), expected);
    } else {
      ASSERT_FALSE(from_text.ok());
      EXPECT_NE(from_text.error().find(c.error), std::string::npos) << from_text.error();
    }
    // The argument reader gives the same verdict on the parsed value.
    if (c.text_only) continue;
    // Without exceptions a syntax error gives a discarded value. The text_only rows must be
    // skipped before this point, because the parser can hide their fault: of two equal keys, for
    // instance, it keeps just one, and the argument reader would then accept the record.
    Json parsed = Json::parse(c.text, nullptr, /*allow_exceptions=*/false);
    // Malformed text never becomes an argument, so there is no second verdict to compare.
    if (parsed.is_discarded()) continue;
    auto from_value = settings_from_value(parsed);
    // The verdicts are compared with each other, not with the row; the row was already checked
    // against the text reader above.
    EXPECT_EQ(from_value.ok(), from_text.ok()) << (from_value.ok() ? "" : from_value.error());
    if (from_value.ok() && from_text.ok()) {
      EXPECT_EQ(from_value.value(), from_text.value());
    }
    // Valid rows have a null `error`, and searching for a null pointer would be undefined, so the
    // check matters when a valid row is wrongly refused here. The same part of the message must
    // appear in both readers, but the position at the end may differ.
    if (!from_value.ok() && c.error != nullptr) {
      EXPECT_NE(from_value.error().find(c.error), std::string::npos) << from_value.error();
    }
  }
}

TEST(SettingsReader, TopLevelIsStrict) { run_cases(top_level_cases()); }

// No row in this table or the next one expects a refusal, so any error from inside a sub-record
// fails the test.
TEST(SettingsReader, DictationIsLenient) { run_cases(dictation_cases()); }

TEST(SettingsReader, AiAndSpeechAreLenient) { run_cases(ai_speech_cases()); }

// An error in a file names the place. In the first text the second line has two blanks, the quoted
// key in columns 3 to 16, the colon in 17 and a blank in 18, so the refused 7 stands in column 19.
TEST(SettingsReader, FileErrorsCarryTheirPosition) {
  auto refused = deserialize_settings("{\n  \"historyLimit\": 7\n}");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "history limit must be 0, 10, 25 or 50, got 7 at line 2 column 19");

  auto syntax = deserialize_settings("{\n  \"theme\": \"dark\",\n}");
  ASSERT_FALSE(syntax.ok());
  EXPECT_NE(syntax.error().find(" at line 3 column 1"), std::string::npos) << syntax.error();
}

// An array is left out of this list on purpose of the rules: it is the positional form of the
// record, and an empty one loads as the defaults.
TEST(SettingsReader, ArgumentRefusesNonRecords) {
  for (const char* text : {"null", "3", "\"x\"", "true"}) {
    SCOPED_TRACE(text);
    auto read = settings_from_value(Json::parse(text));
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().find("expected struct Settings"), std::string::npos) << read.error();
  }
}

// Reading and normalising are two steps. The reader drops the number under "google", and
// normalising then works on the texts that are left.
TEST(SettingsReader, NormalizesDictationModels) {
  auto read = deserialize_settings(
      R"({"dictation": {"models": {"openai": "", "gemini": "gemini-9", "mine": "x", "google": 1,
          "mistral": "voxtral-small-transcribe", "elevenlabs": "scribe_v1"}}})");
  ASSERT_TRUE(read.ok()) << read.error();
  // A copy is taken because normalize_dictation_models changes the record in place.
  DictationSettings dictation = read.value().dictation;
  normalize_dictation_models(dictation);
  // Three things can happen to an entry: an empty or replaced model gets a current name ("" under
  // "openai" becomes "gpt-transcribe", "scribe_v1" becomes "scribe_v2"), an accepted one such as
  // the "mistral" model stays, and one under an unknown key such as "mine" is left alone.
  TextMap expected = {{"elevenlabs", "scribe_v2"},
                      {"gemini", "gemini-3.5-flash-lite"},
                      {"mine", "x"},
                      {"mistral", "voxtral-small-transcribe"},
                      {"openai", "gpt-transcribe"}};
  EXPECT_EQ(dictation.models, expected);
  // The written form lists the keys in alphabetical order, although the input text had them in
  // another one.
  EXPECT_EQ(settings_to_value(Settings{.dictation = dictation})["dictation"]["models"].dump(),
            R"({"elevenlabs":"scribe_v2","gemini":"gemini-3.5-flash-lite","mine":"x",)"
            R"("mistral":"voxtral-small-transcribe","openai":"gpt-transcribe"})");
}

}  // namespace
