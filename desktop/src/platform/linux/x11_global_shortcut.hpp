// System-wide hotkeys on X11: a passive key grab on the root window for
// each shortcut, in four variants so that Caps Lock and Num Lock do not get
// in the way. Grabs are made on the main thread (callers on other threads
// wait for it); key events arrive through Qt's native event filter. A held
// key's auto-repeat counts as one press.
//
// Wayland offers no global grab: there `create` gives nothing and the
// shortcut cannot be registered.
#pragma once

#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/global_shortcut.hpp"

namespace talvio::platform::linux_desktop {

class X11GlobalShortcut : public GlobalShortcut, public QAbstractNativeEventFilter {
 public:
  // Null when the application does not run on X11.
  static std::shared_ptr<X11GlobalShortcut> create();
  ~X11GlobalShortcut() override;

  bool is_registered(const Hotkey& hotkey) override;
  Status<std::string> register_hotkey(const Hotkey& hotkey, HotkeyHandler handler) override;
  Status<std::string> unregister(const Hotkey& hotkey) override;

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

 private:
  struct Grab {
    Hotkey hotkey;
    std::uint8_t keycode;
    std::uint16_t mods;
    HotkeyHandler handler;
    bool held = false;
  };
  X11GlobalShortcut(void* connection, std::uint32_t root, void* display);

  void* connection_;  // xcb_connection_t*
  std::uint32_t root_;
  void* display_;     // Display*
  std::vector<Grab> grabs_;  // main thread only
};

// The X keysym of a W3C key code, or 0.
std::uint32_t keysym_of(const std::string& code);

}  // namespace talvio::platform::linux_desktop
