// What `app_info` and `shortcut_set` answer: version, the effective
// shortcut's label and whether it is registered, where a damaged settings
// file went, and two platform flags.
#pragma once

#include <string>

namespace talvio::desktop {

class AppState;

// The running version; defined by the build per program (build_settings.cpp.in).
extern const char* const kAppVersion;
inline constexpr const char* kAppIdentifier = "app.talvio.desktop";
inline constexpr const char* kProductName = "Talvio";

// The AppInfo object as compact JSON text, keys in their fixed order.
std::string build_app_info(const AppState& state);

}  // namespace talvio::desktop
