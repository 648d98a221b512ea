// The shell commands and the granted platform operations, through the
// dispatcher and the bridge's operation entry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "wiring/granted.hpp"
#include "app/tray.hpp"
#include "providers/memory_key_store.hpp"
#include "services/services.hpp"

using namespace shell_test;
using talvio::platform::TrayMenuItem;

namespace {

// Sends commands by name with JSON argument text and checks the answer together with what the
// fakes recorded. A test first publishes what its command needs: AppState through load_state,
// Services through publish_services, a tray through build_tray. Commands then go through call,
// platform operations through run_granted_operation, and both return an Answer whose kind tells
// success, a structured error with a JSON body, or plain text. Failure flags on the fakes are set
// just before the call that should meet them.
class ShellCommandsTest : public ShellTest {
 protected:
  // The data lies in the test's own folder and the keys stay in memory, so no system keyring is
  // touched. EXPECT is used because ASSERT cannot return from a function that has a result.
  std::shared_ptr<Services> publish_services() {
    auto services = Services::create(dir / "data", std::make_shared<talvio::MemoryKeyStore>(), talvio::ProviderUrls{});
    EXPECT_TRUE(services.ok());
    app.manage(*services);
    return *services;
  }
};

TEST_F(ShellCommandsTest, AppInfoReportsTheDefaultLabelForARefusedStoredShortcut) {
  // A stored shortcut that is refused and no stored shortcut at all must give the same answer,
  // with the default label Ctrl+D.
  for (const char* file : {R"({"dictation": {"shortcut": "Control+KeyC"}})", R"({})"}) {
    auto state = load_state(file);
    // Set by hand, since loading the settings registers no shortcut; without it the answer would
    // carry false, as in the next test.
    state->set_shortcut_registered(true);
    Answer answer = call("app_info");
    ASSERT_EQ(answer.kind, Answer::Kind::Ok);
    EXPECT_EQ(answer.body,
              R"({"version":"1.0.1","shortcutLabel":"Ctrl+D","shortcutRegistered":true,)"
              R"("settingsRecoveredFrom":null,"loginItems":false,"nativeWindowControls":false})")
        << file;
  }
}

TEST_F(ShellCommandsTest, AppInfoTellsWhereADamagedSettingsFileWent) {
  // Text that is not JSON does not fail the load: load_state still expects success, and the answer
  // names the .invalid file beside the original.
  load_state("{ not json");
  auto info = nlohmann::json::parse(call("app_info").body);
  EXPECT_EQ(info["settingsRecoveredFrom"], (settings_path.parent_path() / "settings.json.invalid").string());
  EXPECT_EQ(info["shortcutRegistered"], false);
}

TEST_F(ShellCommandsTest, CommandsBeforeSetUpAnswerThePlainNotManagedText) {
  EXPECT_EQ(call("app_info").kind, Answer::Kind::Plain);
  // The arguments are valid here, so the refusal can only come from the Services that were never
  // published.
  Answer language = call("ui_language_applied", R"({"language": "de"})");
  EXPECT_EQ(language.kind, Answer::Kind::Plain);
  EXPECT_NE(language.body.find("Services"), std::string::npos);
}

TEST_F(ShellCommandsTest, UiLanguageAppliedStoresTheLanguageAndRebuildsTheTray) {
  auto services = publish_services();
  // Built in English first, so the German labels below can only come from the command's rebuild.
  ASSERT_TRUE(build_tray(app, UiLanguage::En).ok());
  EXPECT_EQ(call("ui_language_applied", R"({"language": "de"})").body, "null");
  EXPECT_EQ(services->ui_language(), UiLanguage::De);
  EXPECT_EQ(tray->menu(), (std::vector<TrayMenuItem>{{"show", "Anzeigen"}, {"quit", "Beenden"}}));

  // An unknown language, wrong letter case, a wrong type and a missing key share one message
  // prefix.
  for (const char* bad : {R"({"language": "fr"})", R"({"language": "DE"})", R"({"language": 1})", "{}"}) {
    Answer refused = call("ui_language_applied", bad);
    EXPECT_EQ(refused.kind, Answer::Kind::Plain) << bad;
    // rfind with start position 0 tries a match only at the beginning, so a result of 0 means
    // "starts with".
    EXPECT_EQ(refused.body.rfind("invalid args `language` for command `ui_language_applied`: ", 0), 0u)
        << refused.body;
  }
  // The refused calls changed neither the stored language nor the menu.
  EXPECT_EQ(services->ui_language(), UiLanguage::De);
  EXPECT_EQ(tray->menu().front().label, "Anzeigen");
}

TEST_F(ShellCommandsTest, UiLanguageAppliedKeepsTheLanguageWhenTheTrayFails) {
  auto services = publish_services();
  // No tray icon at all: success, stored.
  EXPECT_EQ(call("ui_language_applied", R"({"language": "es"})").body, "null");
  EXPECT_EQ(services->ui_language(), UiLanguage::Es);

  ASSERT_TRUE(build_tray(app, UiLanguage::En).ok());
  tray->fail_set_menu = true;
  Answer failed = call("ui_language_applied", R"({"language": "de"})");
  ASSERT_EQ(failed.kind, Answer::Kind::Error);
  auto error = nlohmann::json::parse(failed.body);
  EXPECT_EQ(error["kind"], "app");
  EXPECT_EQ(error["message"], "menu refused");
  // The language is stored even though the menu could not be set: the command reports the error,
  // the record says De and the tray still shows the English label.
  EXPECT_EQ(services->ui_language(), UiLanguage::De);
  EXPECT_EQ(tray->menu().front().label, "Show");
}

TEST_F(ShellCommandsTest, WindowHideAnswersNullAndStopsEveryTime) {
  window->is_visible = true;
  EXPECT_EQ(call("window_hide").body, "null");
  // The second call finds the window already hidden and still sends a stop, hence two events
  // below.
  EXPECT_EQ(call("window_hide").body, "null");
  EXPECT_FALSE(window->is_visible);
  EXPECT_EQ(events->names(), (std::vector<std::string>{"dictation://stop", "dictation://stop"}));
}

TEST_F(ShellCommandsTest, LoginItemsOpenUsesTheOpenerAndReportsItsFailureAsATaskFailure) {
  EXPECT_EQ(call("login_items_open").body, "null");
  ASSERT_EQ(opener->opened().size(), 1u);
  opener->fail = true;
  // The opener's failure comes back as a structured error with its text inside the message, not as
  // plain text.
  Answer failed = call("login_items_open");
  ASSERT_EQ(failed.kind, Answer::Kind::Error);
  auto error = nlohmann::json::parse(failed.body);
  EXPECT_NE(error["message"].get<std::string>().find("no handler for"), std::string::npos);
}

TEST_F(ShellCommandsTest, GrantedOperationsDoTheirWorkAndEverythingElseIsRefused) {
  EXPECT_EQ(run_granted_operation(app, "clipboard.writeText", R"({"text": "Grüße 🎙"})").body, "null");
  EXPECT_EQ(clipboard->text(), "Grüße 🎙");
  // Asked before and after enabling, so the answer is shown to follow the autostart state and not
  // to be a fixed text.
  EXPECT_EQ(run_granted_operation(app, "autostart.isEnabled", "{}").body, "false");
  EXPECT_EQ(run_granted_operation(app, "autostart.enable", "{}").body, "null");
  EXPECT_EQ(run_granted_operation(app, "autostart.isEnabled", "{}").body, "true");
  EXPECT_EQ(run_granted_operation(app, "window.minimize", "{}").body, "null");
  EXPECT_TRUE(window->is_minimized);
  EXPECT_EQ(run_granted_operation(app, "window.toggleMaximize", "{}").body, "null");
  EXPECT_EQ(run_granted_operation(app, "process.relaunch", "{}").body, "null");
  EXPECT_EQ(process->relaunches, 1);

  // Being a known facility is not enough: window.minimize runs while window.hide is refused,
  // although the separate window_hide command exists. The empty name is refused in the same way.
  for (const char* refused : {"window.close", "window.hide", "window.show", "window.setSize", "clipboard.readText",
                              "process.exit", "opener.openUrl", "dialog.open", "globalShortcut.register", ""}) {
    Answer answer = run_granted_operation(app, refused, "{}");
    EXPECT_EQ(answer.kind, Answer::Kind::Plain) << refused;
    EXPECT_NE(answer.body.find("not allowed"), std::string::npos) << refused;
  }
  // The refused window.show and process.exit left no trace on the fakes.
  EXPECT_FALSE(window->is_visible);
  EXPECT_FALSE(process->exit_code.has_value());
}

TEST_F(ShellCommandsTest, GrantedOperationFailuresAndBadArgumentsArePlainTexts) {
  // Empty text, an array, a number as text and a missing key. The clipboard still works at this
  // point, so these refusals come from the arguments alone.
  for (const char* bad : {"", "[]", R"({"text": 5})", "{}"}) {
    Answer answer = run_granted_operation(app, "clipboard.writeText", bad);
    EXPECT_EQ(answer.kind, Answer::Kind::Plain) << bad;
  }
  clipboard->fail = true;
  // The clipboard's own message becomes the whole body, without a prefix.
  EXPECT_EQ(run_granted_operation(app, "clipboard.writeText", R"({"text": "x"})").body, "clipboard unavailable");
  autostart->fail = true;
  EXPECT_EQ(run_granted_operation(app, "autostart.enable", "{}").kind, Answer::Kind::Plain);
  EXPECT_FALSE(autostart->enabled);
}

}  // namespace
