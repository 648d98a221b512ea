// System-wide hotkeys: register a parsed shortcut with a handler, ask whether
// it is registered, unregister it. Called from the main thread and from the
// blocking pool; the handler is always called on the main thread.
#pragma once

#include <functional>
#include <string>

#include "util/result.hpp"

namespace talvio::platform {

struct Modifiers {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  bool operator==(const Modifiers&) const = default;
};

// Modifiers plus one key named by its W3C UI Events "code" value ("KeyD",
// "Digit5", "F5", "ArrowUp", ...).
struct Hotkey {
  Modifiers modifiers;
  std::string code;
  bool operator==(const Hotkey&) const = default;
};

enum class KeyState { Pressed, Released };

using HotkeyHandler = std::function<void(const Hotkey&, KeyState)>;

class GlobalShortcut {
 public:
  virtual ~GlobalShortcut() = default;

  virtual bool is_registered(const Hotkey& hotkey) = 0;
  // Fails with the system's text, e.g. when another program holds the keys.
  virtual Status<std::string> register_hotkey(const Hotkey& hotkey, HotkeyHandler handler) = 0;
  virtual Status<std::string> unregister(const Hotkey& hotkey) = 0;
};

}  // namespace talvio::platform
