// The global dictation shortcut: which accelerators are accepted, the label
// shown for one, registering it with the system's hotkey service (at start
// and when the user changes it), and what a press does.
#pragma once

#include <string>
#include <string_view>

#include "app/app.hpp"
#include "common/shortcut_error.hpp"
#include "platform/global_shortcut.hpp"
#include "state/settings.hpp"
#include "util/result.hpp"

namespace talvio::desktop {

class AppState;

// Ctrl+D here. Choosing it stores no value: the setting stays null.
inline constexpr std::string_view DEFAULT_SHORTCUT = "CommandOrControl+D";

// The parsed shortcut, or why it is refused (Invalid, NeedsModifier,
// Reserved). Pure.
Result<platform::Hotkey, ShortcutError> validate_shortcut(std::string_view text);
// "Ctrl+Alt+Shift+Win+5"; an unparsable text is its own label.
std::string shortcut_label(std::string_view text);
// Whether two texts denote the same shortcut however they are spelled.
bool same_shortcut(std::string_view a, std::string_view b);
// The stored shortcut when it is present and valid, otherwise the default.
std::string effective_shortcut(const Settings& settings);

// Validates, then registers with `on_shortcut_event` as the handler; the
// service's refusal is ShortcutError::Taken.
Status<ShortcutError> register_shortcut(AppHandle& app, std::string_view text);
// Never fails; a failure of the service is logged.
void unregister_shortcut(AppHandle& app, std::string_view text);
// Registers the new shortcut first and lets go of the old one only after
// that worked, so a refusal leaves the old one in place.
Status<ShortcutError> change_shortcut(AppHandle& app, std::string_view old_text, std::string_view new_text);
// At start: the stored shortcut (a refused one is forgotten) or the default.
// Returns whether a shortcut is registered; never fails.
bool register_stored_shortcut(AppHandle& app, AppState& state);
// The hotkey service's handler: a press shows the window and emits
// "dictation://toggle"; a release does nothing.
void on_shortcut_event(AppHandle& app, const platform::Hotkey& hotkey, platform::KeyState state);

// When `result` is an error: "talvio: could not {what}: {error text}".
template <class E>
void log_failure(std::string_view what, const Status<E>& result);

}  // namespace talvio::desktop

#include "common/diagnostics.hpp"

template <class E>
void talvio::desktop::log_failure(std::string_view what, const Status<E>& result) {
  if (!result.ok()) log_could_not(what, result.error().message());
}
