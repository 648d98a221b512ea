// settings_get, settings_set and consent_set through the dispatcher, with a
// real "settings.json" in a temporary folder.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "support/call_command.hpp"
#include "wiring/dispatcher.hpp"
#include "settings_test_support.hpp"
#include "state/app_state.hpp"

using namespace talvio;
using namespace talvio::desktop;
using settings_test::read_text;
using settings_test::TempFolder;
namespace fs = std::filesystem;

namespace {

// Every test starts with its own runtime, application handle and folder without a settings file.
// The same state object is published to the application and kept in state_, so a test can change
// the settings through the dispatcher and inspect them directly, or the reverse.
class SettingsCommands : public ::testing::Test {
 protected:
  SettingsCommands() : runtime_(2, 2), app_(runtime_, platform::Facilities{}) {}

  void SetUp() override {
    path_ = dir_ / "settings.json";
    auto state = load_settings_store(path_);
    // A fatal failure here keeps the test body from running, so no test goes on with an empty
    // state_.
    ASSERT_TRUE(state.ok());
    state_ = state.value();
    // Commands find the state through the handle. Without this step they answer the plain "state()
    // called before manage()" text.
    app_.manage(state_);
  }

  Answer call(std::string_view name, std::string_view args) { return test_support::call_command(app_, name, args); }

  // The settings argument: the record as the page sends it, with edits.
  static std::string settings_args(const Settings& settings) {
    // The record is spliced in as JSON text, not as a quoted string, so the command receives
    // {"settings":{...}}.
    return R"({"settings":)" + settings_to_json(settings) + "}";
  }

  // Members are built in the order of declaration: app_ is constructed from runtime_, so runtime_
  // has to stay above it.
  Runtime runtime_;
  AppHandle app_;
  TempFolder dir_;
  fs::path path_;
  std::shared_ptr<AppState> state_;
};

// Reading must not save: a missing file yields the default record, and the folder is still without
// a file afterwards.
TEST_F(SettingsCommands, GetAnswersTheDefaultsWithoutWritingAFile) {
  Answer answer = call("settings_get", "{}");
  EXPECT_EQ(answer.kind, Answer::Kind::Ok);
  EXPECT_EQ(answer.body, settings_to_json(Settings{}));
  EXPECT_FALSE(fs::exists(path_));
}

// This stands outside the fixture because SetUp would publish the state. It needs its own suite
// name, since GoogleTest does not let TEST and TEST_F share one.
TEST(SettingsCommandsUnpublished, AnswerThePlainStateText) {
  Runtime runtime(1, 1);
  AppHandle app(runtime, platform::Facilities{});
  for (const char* name : {"settings_get", "settings_set", "consent_set"}) {
    SCOPED_TRACE(name);
    // The callback holds a reference to this promise, so the test waits on the future before the
    // promise goes out of scope.
    std::promise<Answer> answer;
    auto future = answer.get_future();
    // One argument text serves the three commands: it holds both the `settings` and the `consent`
    // key, so a missing argument cannot be the reason for the answer.
    dispatch_command(app, name, R"({"settings": {}, "consent": true})",
                     [&answer](Answer a) { answer.set_value(std::move(a)); });
    Answer a = future.get();
    EXPECT_EQ(a.kind, Answer::Kind::Plain);
    EXPECT_EQ(a.body, "state() called before manage() for talvio_desktop_lib::state::AppState");
  }
}

// settings_set replaces the record except for consent and shortcut, which keep their stored values
// whatever the page sends.
TEST_F(SettingsCommands, SetKeepsConsentAndShortcutAndNormalisesModels) {
  ASSERT_TRUE(set_consent_setting(*state_, true).ok());
  ASSERT_TRUE(store_shortcut_setting(*state_, "Alt+Space").ok());

  // Consent and shortcut are sent with values that differ from the stored ones, so taking them
  // over by mistake would show.
  Settings sent;
  sent.theme = Theme::Dark;
  sent.data_processing_consent = false;
  sent.dictation.shortcut = "Ctrl+Q";
  sent.dictation.models["gemini"] = "gemini-1";
  Answer answer = call("settings_set", settings_args(sent));
  ASSERT_EQ(answer.kind, Answer::Kind::Ok) << answer.body;

  // The theme comes from the sent record, consent and shortcut from the earlier state, and the
  // model "gemini-1" becomes "gemini-3.5-flash-lite".
  Settings stored = sent;
  stored.data_processing_consent = true;
  stored.dictation.shortcut = "Alt+Space";
  stored.dictation.models["gemini"] = "gemini-3.5-flash-lite";
  // The answer, the file and a later settings_get must agree on the normalised record, not on the
  // one that was sent.
  EXPECT_EQ(answer.body, settings_to_json(stored));
  EXPECT_EQ(read_text(path_), settings_to_file_text(stored).value());
  EXPECT_EQ(call("settings_get", "{}").body, settings_to_json(stored));
}

// A bad member costs only itself: speed 9 is clamped to 4, "google" is no provider for `ai` and
// leaves the default, and "sometimes" is dropped while the provider beside it is still read.
TEST_F(SettingsCommands, SetReadsSubRecordsLeniently) {
  Answer answer = call("settings_set", R"({"settings": {"speech": {"speed": 9}, "ai": {"provider": "google"},
      "dictation": {"copyAfter": "sometimes", "provider": "openai"}}})");
  ASSERT_EQ(answer.kind, Answer::Kind::Ok) << answer.body;
  Settings expected;
  expected.speech.speed = 4.0f;
  expected.dictation.provider = SttProvider::OpenAi;
  EXPECT_EQ(answer.body, settings_to_json(expected));
}

TEST_F(SettingsCommands, SetRefusesBadRecordsAndChangesNothing) {
  // This save creates the file to compare with later. Consent is set to false, not left empty, so
  // a fall back to plain defaults would be noticed.
  ASSERT_TRUE(set_consent_setting(*state_, false).ok());
  const std::string file_before = read_text(path_);
  const std::string prefix = "invalid args `settings` for command `settings_set`: ";
  struct Case {
    const char* args;
    std::string reason;  // a part of the reason
  };
  // The first row pairs a refused limit with a valid theme, so a record applied in part would
  // change the theme. The array has eleven entries, one more than the record has fields.
  const Case cases[] = {
      {R"({"settings": {"historyLimit": 7, "theme": "dark"}})", "history limit must be 0, 10, 25 or 50, got 7"},
      {R"({"settings": null})", "expected struct Settings"},
      {R"({"settings": 3})", "expected struct Settings"},
      {R"({"settings": "dark"})", "expected struct Settings"},
      {R"({"settings": {"theme": null}})", "invalid type: null"},
      {R"({"settings": [null, null, null, null, null, null, null, null, null, null, null]})", "invalid length 11"},
      {R"({})", "command settings_set missing required key settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Answer answer = call("settings_set", c.args);
    EXPECT_EQ(answer.kind, Answer::Kind::Plain);
    // rfind with position 0 can match only at the start, which makes this a "starts with" check.
    EXPECT_EQ(answer.body.rfind(prefix, 0), 0u) << answer.body;
    EXPECT_NE(answer.body.find(c.reason), std::string::npos) << answer.body;
  }
  // Here the whole text is compared: an argument error ends after the reason, without the line and
  // column that the file reader adds.
  EXPECT_EQ(call("settings_set", R"({"settings": {"historyLimit": 7}})").body,
            prefix + "history limit must be 0, 10, 25 or 50, got 7");
  EXPECT_EQ(read_text(path_), file_before);
  Settings expected;
  expected.data_processing_consent = false;
  EXPECT_EQ(settings_snapshot(*state_), expected);
}

TEST_F(SettingsCommands, FailedSaveAnswersKindSettingsAndKeepsThePrevious) {
  Settings first;
  first.theme = Theme::Light;
  // The first save must succeed, so that memory holds a record other than the defaults when the
  // later saves fail.
  ASSERT_EQ(call("settings_set", settings_args(first)).kind, Answer::Kind::Ok);

  // A folder in the place of the file makes the save fail, because a file cannot be moved over a
  // folder.
  fs::remove(path_);
  fs::create_directory(path_);
  Settings second;
  second.theme = Theme::Dark;
  // Both commands go through the same check, as each of them saves before memory changes.
  for (auto [name, args] : {std::pair{"settings_set", settings_args(second)},
                            std::pair{"consent_set", std::string(R"({"consent": true})")}}) {
    SCOPED_TRACE(name);
    Answer answer = call(name, args);
    ASSERT_EQ(answer.kind, Answer::Kind::Error);
    Json error = Json::parse(answer.body);
    EXPECT_EQ(error["kind"], "settings");
    // Only the start of the message, up to the path, is fixed here; what follows the path is left
    // open.
    EXPECT_EQ(error["message"].get<std::string>().rfind("could not read or write the settings file " + path_.string(), 0),
              0u);
    EXPECT_FALSE(error.contains("code"));
  }
  // Neither the dark theme nor the consent has reached memory.
  EXPECT_EQ(call("settings_get", "{}").body, settings_to_json(first));
}

TEST_F(SettingsCommands, ConsentSetIsTheOneWriterOfConsent) {
  struct Case {
    const char* args;
    const char* stored;
  };
  // The rows build on each other. The last one follows a stored true, so its null shows that a
  // missing key clears the consent and does not merely leave it alone.
  const Case cases[] = {
      {R"({"consent": true})", "true"},
      {R"({"consent": false})", "false"},
      {R"({"consent": null})", "null"},
      {R"({"consent": true})", "true"},
      {R"({})", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Answer answer = call("consent_set", c.args);
    ASSERT_EQ(answer.kind, Answer::Kind::Ok) << answer.body;
    // Comparing the dumped JSON keeps false and null apart, which a plain truth test would not.
    EXPECT_EQ(Json::parse(answer.body)["dataProcessingConsent"].dump(), c.stored);
    EXPECT_EQ(Json::parse(read_text(path_))["dataProcessingConsent"].dump(), c.stored);
    EXPECT_EQ(call("settings_get", "{}").body, answer.body);
  }

  Answer refused = call("consent_set", R"({"consent": "yes"})");
  EXPECT_EQ(refused.kind, Answer::Kind::Plain);
  EXPECT_EQ(refused.body.rfind("invalid args `consent` for command `consent_set`: ", 0), 0u) << refused.body;
  // This asks whether the optional is empty, so a stored false would fail too. The last row above
  // left it empty, and the refused text must not fill it.
  EXPECT_FALSE(settings_snapshot(*state_).data_processing_consent);
}

TEST_F(SettingsCommands, ConcurrentChangesLoseNothing) {
  // Many settings_set and one consent_set at once: every change is saved
  // under the lock, so the consent survives whatever the order, and the file
  // ends up holding what memory holds.
  std::vector<std::promise<Answer>> answers(21);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The index is captured by value because the loop moves on before a reply arrives; the vector
    // is never resized, so the reference to it stays valid.
    auto reply = [&answers, i](Answer a) { answers[i].set_value(std::move(a)); };
    if (i == 10) {
      dispatch_command(app_, "consent_set", R"({"consent": true})", reply);
    } else {
      Settings sent;
      // Each record carries a different number and no consent, so a set that took over the sent
      // consent would clear the stored one.
      sent.last_update_check = i;
      dispatch_command(app_, "settings_set", settings_args(sent), reply);
    }
  }
  // All 21 replies are awaited before the state is read. Which lastUpdateCheck wins depends on the
  // order and is not checked.
  for (auto& answer : answers) EXPECT_EQ(answer.get_future().get().kind, Answer::Kind::Ok);
  Settings final_settings = settings_snapshot(*state_);
  EXPECT_EQ(final_settings.data_processing_consent, std::optional<bool>(true));
  EXPECT_EQ(read_text(path_), settings_to_file_text(final_settings).value());
}

}  // namespace
