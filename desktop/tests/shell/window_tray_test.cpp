// Showing and hiding the window, second launches, and the tray.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "app/main_window.hpp"
#include "app/tray.hpp"

using namespace shell_test;
using talvio::platform::ButtonState;
using talvio::platform::MouseButton;
using talvio::platform::TrayIconEvent;
using talvio::platform::TrayMenuItem;

namespace {

TEST_F(ShellTest, ShowRunsEveryStepInOrderAndLogsTheOnesThatFail) {
  window->is_minimized = true;
  // The steps named here refuse when called, yet they still appear in the list of calls. A refused
  // unminimize must not keep the window from being shown, so "show" sits between the two failures.
  window->failing = {"unminimize", "focus"};
  ::testing::internal::CaptureStderr();
  show_main_window(app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "talvio: could not unminimize window: unminimize refused\n"
            "talvio: could not focus window: focus refused\n");
  EXPECT_EQ(window->calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_TRUE(window->is_visible);
}

TEST_F(ShellTest, HideAsksThePageToStopFirstEvenWhenAlreadyHiddenOrWithoutWindow) {
  hide_main_window(app);
  hide_main_window(app);
  // Each hide emits its own stop, with no check whether the window was visible. A page may go on
  // dictating while its window is hidden, so skipping the second one could leave it running.
  EXPECT_EQ(events->names(), (std::vector<std::string>{"dictation://stop", "dictation://stop"}));
  EXPECT_EQ(events->emitted().front().payload, "null");
  EXPECT_EQ(window->calls, (std::vector<std::string>{"hide", "hide"}));

  // Only the event sink is set, so this handle has no window. The stop must still go out, which
  // shows that it does not hang on a window being there.
  talvio::platform::Facilities no_window;
  no_window.events = events;
  AppHandle bare{runtime, no_window};
  // Both handles write to the same sink, so the two stops from above are cleared before counting
  // again.
  events->clear();
  hide_main_window(bare);
  show_main_window(bare);  // nothing to show: no error either
  EXPECT_EQ(events->names(), std::vector<std::string>{"dictation://stop"});
}

TEST_F(ShellTest, ACloseRequestHidesAndStops) {
  window->is_visible = true;
  // Closing takes the same path as hiding: the window object stays, hidden, and can be shown again
  // later.
  handle_close_requested(app);
  EXPECT_FALSE(window->is_visible);
  EXPECT_EQ(events->names(), std::vector<std::string>{"dictation://stop"});
}

TEST_F(ShellTest, ASecondLaunchShowsTheWindowUnlessAnArgumentIsExactlyAutostart) {
  // The argument has to match as a whole, in exact letter case, and counts at any position, even
  // the first. "--autostart=1" and " --autostart" with its leading space are therefore ordinary
  // launches that show the window.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"/usr/bin/talvio"}, true},
      {{"/usr/bin/talvio", "--autostart"}, false},
      {{"/usr/bin/talvio", "file.wav", "--autostart"}, false},
      {{"--autostart"}, false},
      {{"/usr/bin/talvio", "--Autostart"}, true},
      {{"/usr/bin/talvio", "--autostart=1"}, true},
      {{"/usr/bin/talvio", " --autostart"}, true},
  };
  for (const auto& [args, shows] : cases) {
    // Resets the window for every row, since a row that showed it would otherwise make the next
    // one look shown too.
    window->is_visible = false;
    window->is_minimized = true;
    on_second_instance(app, {args, "/tmp"});
    EXPECT_EQ(window->is_visible, shows) << testing::PrintToString(args);
    EXPECT_EQ(!window->is_minimized, shows) << testing::PrintToString(args);
    EXPECT_EQ(started_at_login(args), !shows) << testing::PrintToString(args);
  }
}

TEST_F(ShellTest, TrayMenuLabelsFollowTheLanguage) {
  ASSERT_TRUE(build_tray(app, UiLanguage::En).ok());
  EXPECT_EQ(tray->menu(), (std::vector<TrayMenuItem>{{"show", "Show"}, {"quit", "Quit"}}));
  // A left click must not open the menu, because it is used to show the window instead.
  EXPECT_FALSE(tray->icons.at("main").menu_on_left_click);
  // The labels change with the language, but the ids "show" and "quit" stay the same, so the
  // handling of menu clicks does not depend on the language.
  ASSERT_TRUE(rebuild_tray_menu(app, UiLanguage::De).ok());
  EXPECT_EQ(tray->menu(), (std::vector<TrayMenuItem>{{"show", "Anzeigen"}, {"quit", "Beenden"}}));
  ASSERT_TRUE(rebuild_tray_menu(app, UiLanguage::Es).ok());
  EXPECT_EQ(tray->menu(), (std::vector<TrayMenuItem>{{"show", "Mostrar"}, {"quit", "Salir"}}));

  // When the new menu is refused, the tray keeps the last one that was set, here the Spanish one,
  // and the caller gets the error.
  tray->fail_set_menu = true;
  EXPECT_FALSE(rebuild_tray_menu(app, UiLanguage::De).ok());
  EXPECT_EQ(tray->menu(), (std::vector<TrayMenuItem>{{"show", "Mostrar"}, {"quit", "Salir"}}));
}

TEST_F(ShellTest, TrayRebuildWithoutAnIconDoesNothingAndCreationFailureIsReported) {
  // Rebuilding before the tray exists counts as success and must not create an icon, so a change
  // of language needs no check for a tray first.
  EXPECT_TRUE(rebuild_tray_menu(app, UiLanguage::De).ok());
  EXPECT_TRUE(tray->icons.empty());
  tray->fail_create = true;
  auto built = build_tray(app, UiLanguage::En);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "no notification area");
}

TEST_F(ShellTest, TrayClicksOnlyALeftButtonGoingUpShowsTheWindow) {
  ASSERT_TRUE(build_tray(app, UiLanguage::En).ok());
  using Kind = TrayIconEvent::Kind;
  // Every entry differs from the accepted event, a left click with the button going up, in exactly
  // one field. That way each part of the condition is tested on its own.
  const TrayIconEvent ignored[] = {
      {Kind::Click, MouseButton::Left, ButtonState::Down}, {Kind::Click, MouseButton::Right, ButtonState::Up},
      {Kind::Click, MouseButton::Middle, ButtonState::Up}, {Kind::DoubleClick, MouseButton::Left, ButtonState::Up},
      {Kind::Enter, MouseButton::Left, ButtonState::Up},   {Kind::Move, MouseButton::Left, ButtonState::Up},
      {Kind::Leave, MouseButton::Left, ButtonState::Up},
  };
  for (const auto& event : ignored) tray->icon_event(event);
  // Looking at the calls is stricter than looking at visibility, as it also catches an attempt to
  // focus or unminimize.
  EXPECT_TRUE(window->calls.empty());
  window->is_minimized = true;
  tray->icon_event({Kind::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_TRUE(window->is_visible);
  EXPECT_FALSE(window->is_minimized);
}

TEST_F(ShellTest, TrayMenuShowShowsQuitExitsWithZeroOthersAreIgnored) {
  ASSERT_TRUE(build_tray(app, UiLanguage::En).ok());
  // An id that is not in the menu must neither touch the window nor end the program.
  tray->click_item("other");
  EXPECT_TRUE(window->calls.empty());
  EXPECT_FALSE(process->exit_code.has_value());
  tray->click_item("show");
  EXPECT_TRUE(window->is_visible);
  window->is_visible = false;
  tray->click_item("quit");
  // An empty optional does not equal 0, so this check proves both that an exit was requested and
  // that its code was zero.
  EXPECT_EQ(process->exit_code, 0);
}

}  // namespace
