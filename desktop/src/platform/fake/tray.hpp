// A tray that keeps the created icons and their menus and lets a test click
// them.
#pragma once

#include <map>
#include <string>

#include "platform/tray.hpp"

namespace talvio::platform::fake {

// Icons live in a map keyed by id, and the whole spec is stored, handlers included, so the click
// helpers can call what the creator passed in. There is no lock, so calls must not overlap across
// threads.
class FakeTray : public Tray {
 public:
  bool fail_create = false;
  bool fail_set_menu = false;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, TraySpec, std::less<>> icons;

  Status<std::string> create(TraySpec spec) override {
    if (fail_create) return err(std::string("no notification area"));
    std::string id = spec.id;
    // Creating an id again replaces the earlier icon's menu and handlers.
    icons[id] = std::move(spec);
    return {};
  }
  bool exists(std::string_view id) const override { return icons.find(id) != icons.end(); }
  Status<std::string> set_menu(std::string_view id, std::vector<TrayMenuItem> menu) override {
    auto found = icons.find(id);
    if (found == icons.end()) return err(std::string("no tray icon ") + std::string(id));
    // Tested after the lookup, so an unknown id reports the missing icon even when this flag is
    // set.
    if (fail_set_menu) return err(std::string("menu refused"));
    found->second.menu = std::move(menu);
    return {};
  }

  // Test helpers; an absent icon is simply not clicked.
  std::vector<TrayMenuItem> menu(std::string_view id = "main") const {
    auto found = icons.find(id);
    return found == icons.end() ? std::vector<TrayMenuItem>{} : found->second.menu;
  }
  void click_item(std::string_view item, std::string_view id = "main") {
    auto found = icons.find(id);
    if (found != icons.end() && found->second.on_menu) found->second.on_menu(item);
  }
  void icon_event(const TrayIconEvent& event, std::string_view id = "main") {
    auto found = icons.find(id);
    if (found != icons.end() && found->second.on_icon) found->second.on_icon(event);
  }
};

}  // namespace talvio::platform::fake
