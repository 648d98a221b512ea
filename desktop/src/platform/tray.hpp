// The notification-area icon: one icon with an id, a plain text menu and
// click reports. The shell builds it once and replaces its menu when the
// interface language changes. Called on the main thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace talvio::platform {

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool operator==(const TrayMenuItem&) const = default;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

// One event on the icon itself (not on its menu).
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TraySpec {
  std::string id;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  bool use_app_icon = true;  // a copy of the window icon, when there is one
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class Tray {
 public:
  virtual ~Tray() = default;

  virtual Status<std::string> create(TraySpec spec) = 0;
  virtual bool exists(std::string_view id) const = 0;
  // Replaces the whole menu of the icon `id`; on failure the old one stays.
  virtual Status<std::string> set_menu(std::string_view id, std::vector<TrayMenuItem> menu) = 0;
};

}  // namespace talvio::platform
