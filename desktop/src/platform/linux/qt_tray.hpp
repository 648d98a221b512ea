// The tray over QSystemTrayIcon. A left click is reported as the button
// going up (Qt reports a finished click); the menu opens on a right click.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <map>
#include <memory>

#include "platform/tray.hpp"

namespace talvio::platform::linux_desktop {

class QtTray : public Tray {
 public:
  explicit QtTray(QIcon app_icon) : app_icon_(std::move(app_icon)) {}
  ~QtTray() override;

  Status<std::string> create(TraySpec spec) override;
  bool exists(std::string_view id) const override;
  Status<std::string> set_menu(std::string_view id, std::vector<TrayMenuItem> menu) override;

 private:
  struct Icon {
    std::unique_ptr<QSystemTrayIcon> icon;
    std::unique_ptr<QMenu> menu;
    TraySpec spec;
  };
  std::unique_ptr<QMenu> make_menu(const std::string& id, const std::vector<TrayMenuItem>& items);

  QIcon app_icon_;
  std::map<std::string, std::unique_ptr<Icon>, std::less<>> icons_;
};

}  // namespace talvio::platform::linux_desktop
