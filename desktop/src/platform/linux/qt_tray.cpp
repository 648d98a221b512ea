/*
 * Tray icons live in one map keyed by id, where each entry owns its Qt icon, its menu and the spec
 * with the caller's callbacks. Qt's signals carry only ids and look the entry up when they fire,
 * so a click reaches whatever the map holds at that moment. Replacing a menu goes through the same
 * builder as creating an icon, so both wire their actions alike.
 */
#include "platform/linux/qt_tray.hpp"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "common/diagnostics.hpp"

namespace talvio::platform::linux_desktop {

QtTray::~QtTray() = default;

std::unique_ptr<QMenu> QtTray::make_menu(const std::string& id, const std::vector<TrayMenuItem>& items) {
  auto menu = std::make_unique<QMenu>();
  for (const auto& item : items) {
    QAction* action = menu->addAction(QString::fromStdString(item.label));
    const std::string item_id = item.id;
    // The ids are captured by value because the strings in the item list may be gone when the user
    // clicks; on_menu is read from the stored spec.
    QObject::connect(action, &QAction::triggered, [this, id, item_id] {
      auto found = icons_.find(id);
      if (found != icons_.end() && found->second->spec.on_menu) found->second->spec.on_menu(item_id);
    });
  }
  return menu;
}

Status<std::string> QtTray::create(TraySpec spec) {
  if (icons_.count(spec.id)) return err("a tray icon " + spec.id + " exists already");
  auto entry = std::make_unique<Icon>();
  entry->icon = std::make_unique<QSystemTrayIcon>();
  if (spec.use_app_icon && !app_icon_.isNull()) entry->icon->setIcon(app_icon_);
  entry->menu = make_menu(spec.id, spec.menu);
  entry->icon->setContextMenu(entry->menu.get());
  // Copied out before the spec is moved into the entry further down; the handler and the map key
  // both need it.
  const std::string id = spec.id;
  QObject::connect(entry->icon.get(), &QSystemTrayIcon::activated, [this, id](QSystemTrayIcon::ActivationReason why) {
    auto found = icons_.find(id);
    if (found == icons_.end() || !found->second->spec.on_icon) return;
    TrayIconEvent event;
    switch (why) {
      case QSystemTrayIcon::Trigger:
        event.kind = TrayIconEvent::Kind::Click;
        event.button = MouseButton::Left;
        event.state = ButtonState::Up;
        break;
      case QSystemTrayIcon::DoubleClick: event.kind = TrayIconEvent::Kind::DoubleClick; break;
      case QSystemTrayIcon::MiddleClick:
        event.kind = TrayIconEvent::Kind::Click;
        event.button = MouseButton::Middle;
        break;
      case QSystemTrayIcon::Context:
        event.kind = TrayIconEvent::Kind::Click;
        event.button = MouseButton::Right;
        break;
      default: return;
    }
    found->second->spec.on_icon(event);
  });
  entry->spec = std::move(spec);
  // Without a tray host (a bare X server, some desktops) the icon is not
  // visible; the program goes on and stays reachable through the shortcut
  // and a second launch.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    desktop::log_line("the tray icon is not visible: this desktop has no notification area");
  }
  entry->icon->show();
  icons_[id] = std::move(entry);
  return {};
}

bool QtTray::exists(std::string_view id) const { return icons_.find(id) != icons_.end(); }

Status<std::string> QtTray::set_menu(std::string_view id, std::vector<TrayMenuItem> menu) {
  auto found = icons_.find(id);
  if (found == icons_.end()) return err("no tray icon " + std::string(id));
  auto next = make_menu(std::string(id), menu);
  // The icon does not own its menu, so it gets the new one before the assignment below destroys
  // the old one; the other order would free a menu the icon still refers to.
  found->second->icon->setContextMenu(next.get());
  found->second->menu = std::move(next);
  found->second->spec.menu = std::move(menu);
  return {};
}

}  // namespace talvio::platform::linux_desktop
