// Registering the dictation shortcut at start, changing it with
// shortcut_set (with its rollback), and what a press does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "app/shortcut.hpp"

using namespace shell_test;

namespace {

// The four flags stand for Control, Alt, Shift and Super, in that order: below, Control+Shift+KeyK
// is written true, false, true, false, and Control+Alt+Super+KeyK is true, true, false, true.
const auto kCtrlD = hotkey(true, false, false, false, "KeyD");

// Parses the file afresh on every call, so a check sees what is on disk rather than the settings
// held in memory. Text that is not valid JSON throws, which gtest reports as a failed test.
nlohmann::json stored_file(const fs::path& path) { return nlohmann::json::parse(read_text_file(path)); }

TEST_F(ShellTest, StartRegistersTheDefaultWhenNothingIsStored) {
  auto state = load_state();
  EXPECT_TRUE(register_stored_shortcut(app, *state));
  EXPECT_EQ(hotkeys->registered(), std::vector{kCtrlD});
}

TEST_F(ShellTest, StartForgetsARefusedStoredShortcutAndRegistersTheDefault) {
  // Control+KeyS parses as a shortcut but is on the reserved list, so this reaches the rule check
  // and not the parser's error. The true result below then speaks for the default, not for the
  // stored text.
  auto state = load_state(R"({"dictation": {"shortcut": "Control+KeyS"}})");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(register_stored_shortcut(app, *state));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "talvio: the stored shortcut is refused (the system and most apps use this shortcut); "
            "the default applies\n");
  EXPECT_EQ(hotkeys->registered(), std::vector{kCtrlD});
  // The refused text has to leave both copies, the file and the settings in memory. Null in the
  // file and an empty optional in memory both mean that the default applies.
  EXPECT_TRUE(stored_file(settings_path)["dictation"]["shortcut"].is_null());
  EXPECT_FALSE(settings_snapshot(*state).dictation.shortcut.has_value());
}

TEST_F(ShellTest, StartWithATakenShortcutLogsOnceKeepsTheStoredValueAndReportsFalse) {
  auto state = load_state(R"({"dictation": {"shortcut": "Control+Shift+KeyK"}})");
  // A shortcut that another program holds breaks no rule, so it is handled apart from a refused
  // one: the stored text stays, nothing is registered in its place, and the caller learns of it
  // through false.
  hotkeys->taken.push_back(hotkey(true, false, true, false, "KeyK"));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(register_stored_shortcut(app, *state));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "talvio: could not register the shortcut: the shortcut could not be registered: held by another "
            "program\n");
  EXPECT_TRUE(hotkeys->registered().empty());  // no second try with the default
  EXPECT_EQ(settings_snapshot(*state).dictation.shortcut, "Control+Shift+KeyK");
}

TEST_F(ShellTest, APressShowsTheWindowAndTogglesOnceAReleaseDoesNothing) {
  auto state = load_state();
  ASSERT_TRUE(register_stored_shortcut(app, *state));
  // The release is sent before any press, while the window is hidden and no event has been
  // emitted, so whatever a release set off would show in the next two checks.
  ASSERT_TRUE(hotkeys->press(kCtrlD, talvio::platform::KeyState::Released));
  EXPECT_TRUE(events->emitted().empty());
  EXPECT_FALSE(window->is_visible);
  // Starting both hidden and minimized makes the press undo the two separately; a window that was
  // shown but still minimized would fail the checks below.
  window->is_minimized = true;
  ASSERT_TRUE(hotkeys->press(kCtrlD));
  EXPECT_EQ(events->emitted(), (std::vector<FakeEventSink::Emitted>{{"dictation://toggle", "null"}}));
  EXPECT_TRUE(window->is_visible);
  EXPECT_FALSE(window->is_minimized);
  EXPECT_TRUE(window->is_focused);
}

TEST_F(ShellTest, ChangeShortcutKeepsTheOldOneWhenTheNewOneIsTaken) {
  load_state();
  ASSERT_TRUE(register_shortcut(app, "CommandOrControl+D").ok());
  hotkeys->taken.push_back(hotkey(true, true, false, true, "KeyK"));
  // The text of the old shortcut is passed in, so that it can be the one left registered when the
  // new one fails. The check on the registered list covers both halves: the old one is there, and
  // the taken one has left no entry.
  auto changed = change_shortcut(app, "CommandOrControl+D", "Control+Alt+Super+KeyK");
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().kind, ShortcutError::Kind::Taken);
  EXPECT_EQ(hotkeys->registered(), std::vector{kCtrlD});
  // The same shortcut spelled differently is left alone when registered.
  EXPECT_TRUE(change_shortcut(app, "CommandOrControl+D", "Control+KeyD").ok());
  EXPECT_EQ(hotkeys->registered(), std::vector{kCtrlD});
}

TEST_F(ShellTest, ShortcutSetMovesTheRegistrationAndStoresTheTextAsReceived) {
  auto state = load_state();
  ASSERT_TRUE(register_stored_shortcut(app, *state));
  // The lower-case words and the short key form "k" are understood as Control+Shift+KeyK. The
  // registration and the label come from that parsed form, while the file keeps "control+shift+k"
  // exactly as sent.
  Answer answer = call("shortcut_set", R"({"accelerator": "control+shift+k"})");
  ASSERT_EQ(answer.kind, Answer::Kind::Ok) << answer.body;
  auto info = nlohmann::json::parse(answer.body);
  EXPECT_EQ(info["shortcutLabel"], "Ctrl+Shift+K");
  EXPECT_EQ(info["shortcutRegistered"], true);
  EXPECT_EQ(hotkeys->registered(), std::vector{hotkey(true, false, true, false, "KeyK")});
  EXPECT_EQ(stored_file(settings_path)["dictation"]["shortcut"], "control+shift+k");
}

TEST_F(ShellTest, ShortcutSetStoresNullForTheDefaultHoweverItIsSpelled) {
  auto state = load_state(R"({"dictation": {"shortcut": "Control+Shift+KeyK"}})");
  ASSERT_TRUE(register_stored_shortcut(app, *state));
  // A spelled-out default, an explicit null and a missing argument must all end in the same state.
  // The first pass moves the registration from Control+Shift+KeyK to the default; the other two
  // start with the default already registered and must leave it as the single entry.
  for (const char* args : {R"({"accelerator": "Control+KeyD"})", R"({"accelerator": null})", "{}"}) {
    Answer answer = call("shortcut_set", args);
    ASSERT_EQ(answer.kind, Answer::Kind::Ok) << args << " " << answer.body;
    EXPECT_TRUE(stored_file(settings_path)["dictation"]["shortcut"].is_null()) << args;
    EXPECT_EQ(hotkeys->registered(), std::vector{kCtrlD}) << args;
    EXPECT_EQ(nlohmann::json::parse(answer.body)["shortcutLabel"], "Ctrl+D");
  }
}

TEST_F(ShellTest, ShortcutSetRefusalsTouchNothing) {
  auto state = load_state();
  ASSERT_TRUE(register_stored_shortcut(app, *state));
  // The whole text of the file is kept, so the comparison at the end also notices a rewrite that
  // changes nothing but the layout.
  const std::string before = read_text_file(settings_path);

  Answer reserved = call("shortcut_set", R"({"accelerator": "Alt+Tab"})");
  ASSERT_EQ(reserved.kind, Answer::Kind::Error);
  auto error = nlohmann::json::parse(reserved.body);
  EXPECT_EQ(error["kind"], "shortcut");
  EXPECT_EQ(error["code"], "shortcutReserved");

  // Control+Alt+Shift+F7 passes the rules and fails at registration, a later step than the
  // reserved Alt+Tab above. The two are told apart by their code.
  hotkeys->taken.push_back(hotkey(true, true, true, false, "F7"));
  Answer taken = call("shortcut_set", R"({"accelerator": "Control+Alt+Shift+F7"})");
  ASSERT_EQ(taken.kind, Answer::Kind::Error);
  EXPECT_EQ(nlohmann::json::parse(taken.body)["code"], "shortcutTaken");

  // A number fails while the arguments are being read, before there is a shortcut to judge. The
  // answer is therefore plain text and not a JSON error object.
  Answer wrong_type = call("shortcut_set", R"({"accelerator": 5})");
  EXPECT_EQ(wrong_type.kind, Answer::Kind::Plain);
  // Searching backwards from position 0 can match at the very start alone, so this is a "starts
  // with" test. The rest of the message, the reason for the type error, is left open.
  EXPECT_EQ(wrong_type.body.rfind("invalid args `accelerator` for command `shortcut_set`: ", 0), 0u);

  EXPECT_EQ(hotkeys->registered(), std::vector{kCtrlD});
  EXPECT_EQ(read_text_file(settings_path), before);
}

TEST_F(ShellTest, ShortcutSetPutsTheOldShortcutBackWhenTheChoiceCannotBeSaved) {
  auto state = load_state();
  // Stores the result of the start in the state, so that the later check on this flag has a true
  // value to preserve.
  state->set_shortcut_registered(register_stored_shortcut(app, *state));
  // A folder in the file's place makes every save fail, even for root.
  fs::remove(settings_path);
  fs::create_directories(settings_path / "in-the-way");
  Answer answer = call("shortcut_set", R"({"accelerator": "Control+Shift+KeyK"})");
  ASSERT_EQ(answer.kind, Answer::Kind::Error) << answer.body;
  // The kind "settings" shows that the new shortcut itself was accepted and the save failed,
  // unlike the "shortcut" kind of a refusal. Registration, flag and settings in memory must then
  // all be back at their values from before the call.
  EXPECT_EQ(nlohmann::json::parse(answer.body)["kind"], "settings");
  EXPECT_EQ(hotkeys->registered(), std::vector{kCtrlD});
  EXPECT_TRUE(state->shortcut_registered());
  EXPECT_FALSE(settings_snapshot(*state).dictation.shortcut.has_value());
}

}  // namespace
