#include "app/app_info.hpp"

#include <nlohmann/json.hpp>

#include "app/shortcut.hpp"
#include "state/app_state.hpp"

namespace talvio::desktop {

std::string build_app_info(const AppState& state) {
  const Settings settings = settings_snapshot(state);
  nlohmann::ordered_json info;
  info["version"] = kAppVersion;
  info["shortcutLabel"] = shortcut_label(effective_shortcut(settings));
  info["shortcutRegistered"] = state.shortcut_registered();
  if (const auto& moved = state.settings_recovered_from()) {
    info["settingsRecoveredFrom"] = moved->string();
  } else {
    info["settingsRecoveredFrom"] = nullptr;
  }
  // No system login-items page and no native window buttons on this platform.
  info["loginItems"] = false;
  info["nativeWindowControls"] = false;
  // A path need not be UTF-8; a stray byte must not make the answer fail.
  return info.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace talvio::desktop
