/*
 * Global shortcuts are passive key grabs on the X root window, made over the connection Qt already
 * has open. Registering turns a key name into a keysym and then a keycode, and records the grab in
 * a list; the native event filter matches incoming key events against that list and posts the
 * handler to the event loop. Registration, removal and lookup go through run_on_main, since they
 * share the list with the filter, which Qt calls on the main thread. A held flag in the list links
 * a press to its release.
 */
#include "platform/linux/x11_global_shortcut.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <xcb/xcb.h>
#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <cstdlib>

#include "framework/on_main.hpp"

// Xlib's macros collide with Qt and our names.
#undef KeyPress
#undef KeyRelease
#undef None
#undef Status
#undef Bool

namespace talvio::platform::linux_desktop {
namespace {

constexpr std::uint16_t kLock = XCB_MOD_MASK_LOCK;
constexpr std::uint16_t kNumLock = XCB_MOD_MASK_2;
// A grab matches the modifier state exactly, so with only the plain grab Caps Lock or Num Lock
// would stop a shortcut from working. Ctrl has the value 4, so a Ctrl shortcut is grabbed as 4, 6,
// 20 and 22.
constexpr std::array<std::uint16_t, 4> kVariants = {0, kLock, kNumLock, kLock | kNumLock};
constexpr std::uint16_t kRelevant =
    XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

std::uint16_t mask_of(const Modifiers& m) {
  std::uint16_t mask = 0;
  if (m.ctrl) mask |= XCB_MOD_MASK_CONTROL;
  if (m.shift) mask |= XCB_MOD_MASK_SHIFT;
  if (m.alt) mask |= XCB_MOD_MASK_1;
  if (m.super) mask |= XCB_MOD_MASK_4;
  return mask;
}

struct Named {
  const char* code;
  std::uint32_t keysym;
};

constexpr Named kNamed[] = {
    {"Space", XK_space},           {"Tab", XK_Tab},
    {"Enter", XK_Return},          {"Backspace", XK_BackSpace},
    {"Delete", XK_Delete},         {"Insert", XK_Insert},
    {"Home", XK_Home},             {"End", XK_End},
    {"PageUp", XK_Prior},          {"PageDown", XK_Next},
    {"ArrowUp", XK_Up},            {"ArrowDown", XK_Down},
    {"ArrowLeft", XK_Left},        {"ArrowRight", XK_Right},
    {"Escape", XK_Escape},         {"CapsLock", XK_Caps_Lock},
    {"NumLock", XK_Num_Lock},      {"ScrollLock", XK_Scroll_Lock},
    {"PrintScreen", XK_Print},     {"Pause", XK_Pause},
    {"ContextMenu", XK_Menu},      {"Backquote", XK_grave},
    {"Backslash", XK_backslash},   {"BracketLeft", XK_bracketleft},
    {"BracketRight", XK_bracketright}, {"Comma", XK_comma},
    {"Equal", XK_equal},           {"Minus", XK_minus},
    {"Period", XK_period},         {"Quote", XK_apostrophe},
    {"Semicolon", XK_semicolon},   {"Slash", XK_slash},
    {"IntlBackslash", XK_less},    {"NumpadAdd", XK_KP_Add},
    {"NumpadSubtract", XK_KP_Subtract}, {"NumpadMultiply", XK_KP_Multiply},
    {"NumpadDivide", XK_KP_Divide}, {"NumpadDecimal", XK_KP_Decimal},
    {"NumpadEnter", XK_KP_Enter},  {"NumpadEqual", XK_KP_Equal},
    {"AudioVolumeUp", XF86XK_AudioRaiseVolume}, {"AudioVolumeDown", XF86XK_AudioLowerVolume},
    {"AudioVolumeMute", XF86XK_AudioMute}, {"MediaPlayPause", XF86XK_AudioPlay},
    {"MediaStop", XF86XK_AudioStop}, {"MediaTrackNext", XF86XK_AudioNext},
    {"MediaTrackPrevious", XF86XK_AudioPrev}, {"Help", XK_Help},
};

}  // namespace

// Gives 0 for a name it does not know. Letters, digits and function keys are computed from runs of
// consecutive keysyms: KeyC gives XK_a + 2, which is XK_c, and F12 gives XK_F1 + 11. F0 or F36
// falls through to the table, which has neither, and ends as 0.
std::uint32_t keysym_of(const std::string& code) {
  if (code.size() == 4 && code.rfind("Key", 0) == 0) return XK_a + static_cast<std::uint32_t>(code[3] - 'A');
  if (code.size() == 6 && code.rfind("Digit", 0) == 0) return XK_0 + static_cast<std::uint32_t>(code[5] - '0');
  if (code.size() == 7 && code.rfind("Numpad", 0) == 0 && code[6] >= '0' && code[6] <= '9') {
    return XK_KP_0 + static_cast<std::uint32_t>(code[6] - '0');
  }
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    const int n = std::atoi(code.c_str() + 1);
    if (n >= 1 && n <= 35) return XK_F1 + static_cast<std::uint32_t>(n - 1);
  }
  for (const auto& named : kNamed) {
    if (code == named.code) return named.keysym;
  }
  return 0;
}

// Gives null when Qt does not run on X11, so the caller must check. The grabs go on the root
// window of the first screen listed.
std::shared_ptr<X11GlobalShortcut> X11GlobalShortcut::create() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection() || !x11->display()) return nullptr;
  xcb_connection_t* connection = x11->connection();
  const xcb_setup_t* setup = xcb_get_setup(connection);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  if (!screens.rem) return nullptr;
  std::shared_ptr<X11GlobalShortcut> service(
      new X11GlobalShortcut(connection, screens.data->root, x11->display()));
  QCoreApplication::instance()->installNativeEventFilter(service.get());
  return service;
}

X11GlobalShortcut::X11GlobalShortcut(void* connection, std::uint32_t root, void* display)
    : connection_(connection), root_(root), display_(display) {}

X11GlobalShortcut::~X11GlobalShortcut() {
  if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
}

bool X11GlobalShortcut::is_registered(const Hotkey& hotkey) {
  return framework::run_on_main([&] {
    for (const auto& grab : grabs_) {
      if (grab.hotkey == hotkey) return true;
    }
    return false;
  });
}

Status<std::string> X11GlobalShortcut::register_hotkey(const Hotkey& hotkey, HotkeyHandler handler) {
  return framework::run_on_main([&]() -> Status<std::string> {
    for (const auto& grab : grabs_) {
      if (grab.hotkey == hotkey) return err(std::string("the shortcut is registered already"));
    }
    const std::uint32_t keysym = keysym_of(hotkey.code);
    // A keysym that the current layout has on no key gives keycode 0, the same as an unknown name,
    // and both end in the error below.
    const KeyCode keycode = keysym ? XKeysymToKeycode(static_cast<Display*>(display_), keysym) : 0;
    if (!keycode) return err("this keyboard has no key " + hotkey.code);
    auto* c = static_cast<xcb_connection_t*>(connection_);
    const std::uint16_t mods = mask_of(hotkey.modifiers);
    std::vector<xcb_void_cookie_t> cookies;
    // owner_events off: while the grab is active, the press and the release
    // are both reported on the root window, even when one of our own
    // windows has the focus (otherwise the release goes to that window, the
    // key looks held for ever and every later press is taken for a repeat).
    for (std::uint16_t variant : kVariants) {
      // All four requests go out before an answer is awaited, so they do not each cost a round
      // trip. The 0 is owner_events, and the async modes keep keyboard and pointer from freezing
      // during the grab.
      cookies.push_back(xcb_grab_key_checked(c, 0, root_, mods | variant, keycode, XCB_GRAB_MODE_ASYNC,
                                             XCB_GRAB_MODE_ASYNC));
    }
    bool refused = false;
    for (auto cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
        refused = true;
        std::free(error);
      }
    }
    if (refused) {
      // Grabs we did get must not linger: another program holds this one.
      for (std::uint16_t variant : kVariants) xcb_ungrab_key(c, keycode, root_, mods | variant);
      // The ungrabs have no reply to wait for, so without the flush they could sit in the output
      // buffer and the key would stay grabbed.
      xcb_flush(c);
      return err(std::string("another program holds this key combination"));
    }
    grabs_.push_back({hotkey, static_cast<std::uint8_t>(keycode), mods, std::move(handler), false});
    return {};
  });
}

Status<std::string> X11GlobalShortcut::unregister(const Hotkey& hotkey) {
  return framework::run_on_main([&]() -> Status<std::string> {
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
      if (it->hotkey != hotkey) continue;
      auto* c = static_cast<xcb_connection_t*>(connection_);
      // Uses the stored keycode and modifiers, so the grabs released are the ones that were made,
      // even if the keyboard layout has changed since.
      for (std::uint16_t variant : kVariants) xcb_ungrab_key(c, it->keycode, root_, it->mods | variant);
      xcb_flush(c);
      grabs_.erase(it);
      return {};
    }
    return err(std::string("the shortcut is not registered"));
  });
}

bool X11GlobalShortcut::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (type != "xcb_generic_event_t") return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  const std::uint8_t kind = event->response_type & 0x7f;
  if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
  auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
  // Grabbed keys are reported on the root window; ordinary typing in the program's own windows
  // names that window and passes through.
  if (key->event != root_) return false;
  // Drops the lock and mouse button bits: Ctrl with both locks on arrives as 22 and becomes 4,
  // which equals the stored mods.
  const std::uint16_t state = key->state & kRelevant;
  const bool press = kind == XCB_KEY_PRESS;
  for (auto& grab : grabs_) {
    if (grab.keycode != key->detail) continue;
    // A release matches by key alone: the modifiers may be let go first.
    if (press ? grab.mods != state : !grab.held) continue;
    if (press && grab.held) return true;  // auto-repeat of a held key
    // Set on a press and cleared on a release, so a release whose press was not seen here matches
    // no grab.
    grab.held = press;
    // The handler may change the grabs; call it after this event is done.
    HotkeyHandler handler = grab.handler;
    // Copied, because the grab may have been erased by the time the timer fires; a handler already
    // queued still runs after unregister.
    Hotkey hotkey = grab.hotkey;
    QTimer::singleShot(0, [handler, hotkey, press] {
      if (handler) handler(hotkey, press ? KeyState::Pressed : KeyState::Released);
    });
    return true;
  }
  return false;
}

}  // namespace talvio::platform::linux_desktop
