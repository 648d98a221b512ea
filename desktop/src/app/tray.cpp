/*
 * Builds the tray icon with its two-item menu and routes its events. The item ids set in
 * `build_tray_menu` are the strings `on_tray_menu_event` compares, so the two must change
 * together. A language change needs only `rebuild_tray_menu`, which replaces the labels and leaves
 * the icon and handlers in place.
 */
#include "app/tray.hpp"

#include "app/main_window.hpp"
#include "platform/process.hpp"

namespace talvio::desktop {

std::vector<platform::TrayMenuItem> build_tray_menu(UiLanguage language) {
  // The language's numeric value picks the label, so both label tables must follow the enum's
  // order.
  const auto index = static_cast<std::size_t>(language);
  return {{"show", std::string(TRAY_SHOW_LABELS.at(index))},
          {"quit", std::string(TRAY_QUIT_LABELS.at(index))}};
}

Status<std::string> build_tray(AppHandle& app, UiLanguage language) {
  const auto& tray = app.platform().tray;
  if (!tray) return err(std::string("this desktop has no notification area"));
  platform::TraySpec spec;
  spec.id = kTrayId;
  spec.menu = build_tray_menu(language);
  spec.menu_on_left_click = false;
  spec.use_app_icon = true;
  // Both handlers hold `app` by reference, so it must outlive the tray icon.
  spec.on_menu = [&app](std::string_view item) { on_tray_menu_event(app, item); };
  spec.on_icon = [&app](const platform::TrayIconEvent& event) { on_tray_icon_event(app, event); };
  return tray->create(std::move(spec));
}

Status<std::string> rebuild_tray_menu(AppHandle& app, UiLanguage language) {
  const auto& tray = app.platform().tray;
  // No icon means no menu to relabel, which counts as success.
  if (!tray || !tray->exists(kTrayId)) return {};
  return tray->set_menu(kTrayId, build_tray_menu(language));
}

void on_tray_menu_event(AppHandle& app, std::string_view item_id) {
  if (item_id == "show") {
    show_main_window(app);
  } else if (item_id == "quit") {
    if (const auto& process = app.platform().process) process->exit(0);
  }
}

void on_tray_icon_event(AppHandle& app, const platform::TrayIconEvent& event) {
  // Acting on the release alone shows the window once per click, not twice.
  if (event.kind == platform::TrayIconEvent::Kind::Click && event.button == platform::MouseButton::Left &&
      event.state == platform::ButtonState::Up) {
    show_main_window(app);
  }
}

}  // namespace talvio::desktop
