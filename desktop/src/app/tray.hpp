// The one tray icon "main" with its two-item menu ("show", "quit") in the
// interface language; a left click (button up) shows the window.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "platform/tray.hpp"
#include "state/settings.hpp"
#include "util/result.hpp"

namespace talvio::desktop {

inline constexpr const char* kTrayId = "main";

// Indexed by UiLanguage: de, en, es.
inline constexpr std::array<std::string_view, 3> TRAY_SHOW_LABELS = {"Anzeigen", "Show", "Mostrar"};
inline constexpr std::array<std::string_view, 3> TRAY_QUIT_LABELS = {"Beenden", "Quit", "Salir"};

std::vector<platform::TrayMenuItem> build_tray_menu(UiLanguage language);
// Errors are the tray service's texts.
Status<std::string> build_tray(AppHandle& app, UiLanguage language);
// No tray icon: success and nothing done. A failure keeps the old menu.
Status<std::string> rebuild_tray_menu(AppHandle& app, UiLanguage language);

void on_tray_menu_event(AppHandle& app, std::string_view item_id);
void on_tray_icon_event(AppHandle& app, const platform::TrayIconEvent& event);

}  // namespace talvio::desktop
