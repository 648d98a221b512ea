/*
 * Decides which key combinations may serve as the global shortcut and keeps the hotkey service in
 * step with that choice. Texts are parsed into a Hotkey first, and comparing, labelling and
 * registering work on that parsed form, not on the spelling. Registration goes through
 * `validate_shortcut`, while letting go needs only a text that parses. At start
 * `register_stored_shortcut` picks the text, later `change_shortcut` swaps it, and a press arrives
 * in `on_shortcut_event`, which shows the window and tells the page.
 */
#include "app/shortcut.hpp"

#include <algorithm>
#include <array>

#include "app/accelerator.hpp"
#include "common/diagnostics.hpp"
#include "app/main_window.hpp"
#include "platform/events.hpp"
#include "state/app_state.hpp"

namespace talvio::desktop {
namespace {

using platform::Hotkey;

bool one_of(std::string_view code, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), code) != names.end();
}

// Keys that move, edit or confirm; `validate_shortcut` asks for two strong modifiers with these.
bool is_navigation_key(std::string_view code) {
  return one_of(code, {"Backspace", "Enter", "Tab", "Delete", "End", "Home", "Insert", "PageDown",
                       "PageUp", "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "NumpadEnter"});
}

bool is_typing_key(std::string_view code) {
  if (code.rfind("Key", 0) == 0 || code.rfind("Digit", 0) == 0) return true;
  // Seven characters means exactly one digit after the prefix: "Numpad5" types, while
  // "NumpadEnter" is left to the navigation keys.
  if (code.size() == 7 && code.rfind("Numpad", 0) == 0 && code[6] >= '0' && code[6] <= '9') {
    return true;
  }
  return one_of(code, {"Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal",
                       "IntlBackslash", "Minus", "Period", "Quote", "Semicolon", "Slash", "Space"});
}

// Turns a key code into what the user reads: "KeyD" gives "D", "Digit5" gives "5", "ArrowUp" an
// arrow. A code without an entry, such as "F5", is its own label.
std::string key_label(const std::string& code) {
  if (code.rfind("Key", 0) == 0) return code.substr(3);
  if (code.rfind("Digit", 0) == 0) return code.substr(5);
  struct Pair {
    std::string_view code, label;
  };
  static constexpr std::array<Pair, 16> kLabels = {{{"Backquote", "`"},
                                                    {"Backslash", "\\"},
                                                    {"BracketLeft", "["},
                                                    {"BracketRight", "]"},
                                                    {"Comma", ","},
                                                    {"Equal", "="},
                                                    {"Minus", "-"},
                                                    {"Period", "."},
                                                    {"Quote", "'"},
                                                    {"Semicolon", ";"},
                                                    {"Slash", "/"},
                                                    {"ArrowDown", "\u2193"},
                                                    {"ArrowLeft", "\u2190"},
                                                    {"ArrowRight", "\u2192"},
                                                    {"ArrowUp", "\u2191"},
                                                    {"", ""}}};
  for (const auto& pair : kLabels) {
    // The table's last entry is blank; the empty check keeps it from ever matching.
    if (!pair.code.empty() && pair.code == code) return std::string(pair.label);
  }
  return code;
}

}  // namespace

// Checks run from general to specific: parsing, function key range, presence of a modifier, fixed
// combinations, then rules per kind of key. The first failing check decides which error the user
// gets.
Result<Hotkey, ShortcutError> validate_shortcut(std::string_view text) {
  auto parsed = parse_accelerator(text);
  if (!parsed.ok()) return err(ShortcutError::invalid(parsed.error()));
  Hotkey hotkey = std::move(parsed).value();
  const auto& m = hotkey.modifiers;
  const std::string& code = hotkey.code;

  const int fn = function_key_number(code);
  if (fn > 24) {
    return err(ShortcutError::invalid("F" + std::to_string(fn) + " cannot be registered on this system"));
  }
  const bool function_key = fn >= 1;
  // Shift alone does not count as a modifier: Shift+D is refused here, while Shift+F5 passes, as
  // does F5 with nothing held.
  if (!m.ctrl && !m.alt && !m.super && !function_key) return err(ShortcutError::needs_modifier());

  // "Exactly" means no other modifier at all, Shift included.
  const bool only_ctrl = m.ctrl && !m.alt && !m.shift && !m.super;
  // The exact match matters: Ctrl+C is reserved, but Ctrl+Shift+C is not caught by either Ctrl
  // list and goes on to the rules below.
  const bool only_ctrl_shift = m.ctrl && m.shift && !m.alt && !m.super;
  const bool only_alt = m.alt && !m.ctrl && !m.shift && !m.super;
  if (only_ctrl && one_of(code, {"KeyA", "KeyC", "KeyF", "KeyH", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ",
                                 "KeyS", "KeyT", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ", "Space", "Tab"})) {
    return err(ShortcutError::reserved());
  }
  if (only_ctrl_shift && code == "KeyZ") return err(ShortcutError::reserved());
  if (only_alt && (code == "Tab" || code == "F4")) return err(ShortcutError::reserved());

  if (is_navigation_key(code)) {
    // Shift is left out of the count: Ctrl+Shift+Home holds one and is refused, Ctrl+Alt+Home
    // holds two and passes.
    const int held = int(m.ctrl) + int(m.alt) + int(m.super);
    if (held < 2) return err(ShortcutError::reserved());
    return hotkey;
  }
  if (is_typing_key(code)) {
    // Alt+D stops here because neither Ctrl nor Super is held. Ctrl+D passes both tests, which the
    // default shortcut relies on.
    if (!m.ctrl && !m.super) return err(ShortcutError::reserved());
    // Ctrl+Alt is AltGr on many layouts: it types characters.
    if (m.ctrl && m.alt && !m.super) return err(ShortcutError::reserved());
  }
  return hotkey;
}

// Parses without validating, so a shortcut that would be refused still gets a readable label. The
// modifier order is fixed, whatever order the text used.
std::string shortcut_label(std::string_view text) {
  auto parsed = parse_accelerator(text);
  if (!parsed.ok()) return std::string(text);
  const auto& m = parsed->modifiers;
  std::string out;
  if (m.ctrl) out += "Ctrl+";
  if (m.alt) out += "Alt+";
  if (m.shift) out += "Shift+";
  if (m.super) out += "Win+";
  return out + key_label(parsed->code);
}

bool same_shortcut(std::string_view a, std::string_view b) {
  auto pa = parse_accelerator(a);
  auto pb = parse_accelerator(b);
  // Two unparsable texts are never the same shortcut, even when they are identical.
  return pa.ok() && pb.ok() && *pa == *pb;
}

std::string effective_shortcut(const Settings& settings) {
  const auto& stored = settings.dictation.shortcut;
  // Validated on each read, so a stored text the rules refuse is passed over without changing the
  // settings.
  if (stored && validate_shortcut(*stored).ok()) return *stored;
  return std::string(DEFAULT_SHORTCUT);
}

Status<ShortcutError> register_shortcut(AppHandle& app, std::string_view text) {
  auto valid = validate_shortcut(text);
  if (!valid.ok()) return err(std::move(valid).error());
  const auto& service = app.platform().shortcut;
  if (!service) return err(ShortcutError::taken("this desktop offers no global shortcuts"));
  // The handler keeps a reference to `app`, so `app` must outlive the registration.
  auto registered = service->register_hotkey(
      *valid, [&app](const Hotkey& hotkey, platform::KeyState state) { on_shortcut_event(app, hotkey, state); });
  if (!registered.ok()) return err(ShortcutError::taken(registered.error()));
  return {};
}

void unregister_shortcut(AppHandle& app, std::string_view text) {
  auto parsed = parse_accelerator(text);
  const auto& service = app.platform().shortcut;
  // Nothing to let go of when the text does not parse or there is no service, so both count as
  // done.
  if (!parsed.ok() || !service) return;
  if (!service->is_registered(*parsed)) return;
  auto done = service->unregister(*parsed);
  if (!done.ok()) log_could_not("let go of a shortcut", done.error());
}

Status<ShortcutError> change_shortcut(AppHandle& app, std::string_view old_text, std::string_view new_text) {
  auto valid = validate_shortcut(new_text);
  if (!valid.ok()) return err(std::move(valid).error());
  // The same shortcut must not take the path below: registering it and then letting go of the
  // "old" one would drop the very hotkey just set. If it is not registered now, say because an
  // earlier attempt failed, this tries again.
  if (same_shortcut(old_text, new_text)) {
    const auto& service = app.platform().shortcut;
    if (service && service->is_registered(*valid)) return {};
    return register_shortcut(app, new_text);
  }
  auto registered = register_shortcut(app, new_text);
  if (!registered.ok()) return registered;
  unregister_shortcut(app, old_text);
  return {};
}

bool register_stored_shortcut(AppHandle& app, AppState& state) {
  std::optional<std::string> stored = settings_snapshot(state).dictation.shortcut;
  if (stored) {
    auto valid = validate_shortcut(*stored);
    if (!valid.ok()) {
      log_line("the stored shortcut is refused (" + valid.error().message() + "); the default applies");
      auto cleared = store_shortcut_setting(state, std::nullopt);
      if (!cleared.ok()) log_could_not("forget the refused shortcut", cleared.error().message());
      // Reset even when clearing the setting failed, so this run uses the default either way.
      stored.reset();
    }
  }
  const std::string text = stored ? *stored : std::string(DEFAULT_SHORTCUT);
  auto registered = register_shortcut(app, text);
  // A failure here leaves the setting alone: a valid shortcut the service refuses now is tried
  // again at the next start.
  if (!registered.ok()) {
    log_could_not("register the shortcut", registered.error().message());
    return false;
  }
  return true;
}

void on_shortcut_event(AppHandle& app, const Hotkey&, platform::KeyState state) {
  // Without this check the release would emit a second toggle and undo the press.
  if (state != platform::KeyState::Pressed) return;
  show_main_window(app);
  if (const auto& events = app.platform().events) {
    events->emit("dictation://toggle", "null");
  } else {
    log_line("could not announce the shortcut: the page is not connected");
  }
}

}  // namespace talvio::desktop
