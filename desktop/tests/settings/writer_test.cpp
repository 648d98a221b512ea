// The two settings writers: the exact default file, the compact command form,
// value forms (escapes, sorted maps, the speed's short form) and round trips
// through both readers.
#include <gtest/gtest.h>

#include <string>

#include "settings_test_support.hpp"
#include "state/settings.hpp"

using namespace talvio;
using namespace talvio::desktop;

namespace {

// Holds both writers to exact text for a default Settings, then sends a record with changed values
// through them and back through both readers. settings_to_file_text can fail, so its result is
// checked before its value is used, while settings_to_json hands back the string directly. The
// tests of single forms search for a fragment, so they stay valid when unrelated fields change;
// the two default literals do not and must follow each change of a field or default.
const char* const kDefaultFile = R"({
  "uiLanguage": null,
  "theme": "system",
  "historyEnabled": true,
  "historyLimit": 25,
  "lastUpdateCheck": null,
  "dictation": {
    "provider": "mistral",
    "models": {},
    "language": "auto",
    "inputDevice": null,
    "inputDeviceName": null,
    "vocabulary": [],
    "speakers": false,
    "shortcut": null,
    "copyAfter": "off"
  },
  "ai": {
    "provider": "mistral",
    "models": {},
    "responseLanguage": "auto",
    "autoSummary": true
  },
  "speech": {
    "provider": "mistral",
    "voices": {},
    "speed": 1.0
  },
  "liveTranscript": false,
  "dataProcessingConsent": null
})";

// Same keys in the same order as kDefaultFile, without the whitespace. The adjacent literals are
// joined into one string, so the comma inside the end of a piece is part of the expected text.
const char* const kDefaultCompact =
    R"({"uiLanguage":null,"theme":"system","historyEnabled":true,"historyLimit":25,"lastUpdateCheck":null,)"
    R"("dictation":{"provider":"mistral","models":{},"language":"auto","inputDevice":null,)"
    R"("inputDeviceName":null,"vocabulary":[],"speakers":false,"shortcut":null,"copyAfter":"off"},)"
    R"("ai":{"provider":"mistral","models":{},"responseLanguage":"auto","autoSummary":true},)"
    R"("speech":{"provider":"mistral","voices":{},"speed":1.0},"liveTranscript":false,)"
    R"("dataProcessingConsent":null})";

// Gives each field of the default text a different value, so a writer or reader that drops one
// brings back the default and the round trip no longer compares equal.
Settings rich_settings() {
  Settings s;
  s.ui_language = UiLanguage::De;
  s.theme = Theme::Dark;
  s.history_enabled = false;
  s.history_limit = HistoryLimit::All;
  // The largest unsigned 64-bit value, 2^64 - 1. A detour through a double would round it to 2^64,
  // and a signed integer could not hold it.
  s.last_update_check = 18446744073709551615ull;
  s.dictation.provider = SttProvider::ElevenLabs;
  // Filled with openai before gemini, against byte order, so sorted output cannot come from the
  // order of filling.
  s.dictation.models["openai"] = "gpt-transcribe";
  s.dictation.models["gemini"] = "gemini-3.8-flash";
  s.dictation.language = "pt-BR";
  s.dictation.input_device = "alsa_input.usb";
  s.dictation.input_device_name = "USB \"Mic\" ü";
  // Covers an empty string inside the variants as well as an empty variants list; both must come
  // back unchanged.
  s.dictation.vocabulary = {{"Talvio", {"tal vio", ""}, true}, {"K8s", {}, false}};
  s.dictation.speakers = true;
  s.dictation.shortcut = "CommandOrControl+Shift+D";
  s.dictation.copy_after = CopyAfter::Field;
  s.ai.provider = LlmProvider::Anthropic;
  s.ai.models["anthropic"] = "claude";
  s.ai.response_language = ResponseLanguage::Es;
  s.ai.auto_summary = false;
  s.speech.provider = TtsProvider::ElevenLabs;
  s.speech.voices["zz"] = "";
  s.speech.voices["Zed"] = "v";
  s.speech.speed = 1.1f;
  s.live_transcript = true;
  // An explicit false is a different state from the default null, and the readers must keep the
  // two apart.
  s.data_processing_consent = false;
  return s;
}

TEST(SettingsWriter, DefaultRecordInBothForms) {
  auto file = settings_to_file_text(Settings{});
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file.value(), kDefaultFile);
  EXPECT_EQ(settings_to_json(Settings{}), kDefaultCompact);
}

TEST(SettingsWriter, VocabularyIndentationInTheFile) {
  Settings s;
  // The default list is empty and written as [], so this entry is what shows the nesting: the
  // object at 6 spaces, its keys at 8, the variants at 10.
  s.dictation.vocabulary = {{"Talvio", {"tal vio"}, true}};
  auto file = settings_to_file_text(s);
  ASSERT_TRUE(file.ok());
  EXPECT_NE(file.value().find("    \"vocabulary\": [\n"
                              "      {\n"
                              "        \"term\": \"Talvio\",\n"
                              "        \"variants\": [\n"
                              "          \"tal vio\"\n"
                              "        ],\n"
                              "        \"fuzzy\": true\n"
                              "      }\n"
                              "    ],\n"),
            std::string::npos)
      << file.value();
}

TEST(SettingsWriter, ValueForms) {
  std::string json = settings_to_json(rich_settings());
  // Maps in byte order of their keys, whatever the order of filling.
  EXPECT_NE(json.find(R"("models":{"gemini":"gemini-3.8-flash","openai":"gpt-transcribe"})"), std::string::npos);
  // 'Z' is 0x5A and 'z' is 0x7A, so Zed comes first although it was filled second. The empty voice
  // is written, not left out.
  EXPECT_NE(json.find(R"("voices":{"Zed":"v","zz":""})"), std::string::npos);
  // The speed in the shortest form of its 32-bit value.
  EXPECT_NE(json.find(R"("speed":1.1})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("lastUpdateCheck":18446744073709551615,)"), std::string::npos);
  // HistoryLimit::All is stored as the number 0, not as a word.
  EXPECT_NE(json.find(R"("historyLimit":0,)"), std::string::npos);
  EXPECT_NE(json.find(R"("inputDeviceName":"USB \"Mic\" ü")"), std::string::npos);

  // A whole number keeps its ".0", and 1.3f must not be widened first: as a double it would print
  // as 1.2999999523162842. The closing brace in the search text rules out further digits.
  for (auto [speed, text] : {std::pair{0.75f, "0.75"}, {4.0f, "4.0"}, {0.25f, "0.25"}, {1.3f, "1.3"}}) {
    Settings s;
    s.speech.speed = speed;
    EXPECT_NE(settings_to_json(s).find(std::string("\"speed\":") + text + "}"), std::string::npos) << text;
  }
}

TEST(SettingsWriter, StringEscapes) {
  Settings s;
  s.dictation.shortcut = std::string("q\"b\\t\tx\x01/\xC3\xBC\x7F\b\f\n\r");
  std::string json = settings_to_json(s);
  EXPECT_NE(json.find(std::string(R"("shortcut":"q\"b\\t\tx\u0001/)") + "\xC3\xBC\x7F" + R"(\b\f\n\r")"),
            std::string::npos)
      << json;
}

TEST(SettingsWriter, WrittenRecordsReadBack) {
  for (const Settings& s : {Settings{}, rich_settings()}) {
    auto file = settings_to_file_text(s);
    ASSERT_TRUE(file.ok());
    auto from_file = deserialize_settings(file.value());
    ASSERT_TRUE(from_file.ok()) << from_file.error();
    EXPECT_EQ(from_file.value(), s);

    // The second reader takes a parsed value instead of text, so the compact form is parsed first.
    auto from_value = settings_from_value(Json::parse(settings_to_json(s)));
    ASSERT_TRUE(from_value.ok()) << from_value.error();
    EXPECT_EQ(from_value.value(), s);
  }
}

TEST(SettingsWriter, SpeedReadFromTextIsWrittenAsGiven) {
  // Giving only the speed also shows that the reader accepts a record with the other fields
  // absent.
  auto read = deserialize_settings(R"({"speech": {"speed": 1.1}})");
  ASSERT_TRUE(read.ok());
  EXPECT_NE(settings_to_json(read.value()).find(R"("speed":1.1})"), std::string::npos);
}

TEST(SettingsWriter, FileFormRefusesTextThatIsNotUtf8) {
  Settings s;
  // The bytes 0xFF and 0xFE occur nowhere in UTF-8. The refusal arrives as a failed result, not as
  // an exception.
  s.dictation.input_device = std::string("\xFF\xFE", 2);
  EXPECT_FALSE(settings_to_file_text(s).ok());
}

}  // namespace
