// Start at login through an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/app.talvio.desktop.desktop) that launches this
// program with "--autostart".
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/autostart.hpp"

namespace talvio::platform::linux_desktop {

class XdgAutostart : public Autostart {
 public:
  // `entry` is the entry file's path; `program` this program's path.
  XdgAutostart(std::filesystem::path entry, std::string program)
      : entry_(std::move(entry)), program_(std::move(program)) {}

  // The entry path for the current user, or the reason there is none.
  static Result<std::filesystem::path, std::string> default_entry_path();

  Result<bool, std::string> is_enabled() override;
  Status<std::string> enable() override;
  Status<std::string> disable() override;

  // Writes the entry again for this program when it launches another
  // program that `stale` says will go (one in an install tree's versions,
  // which updates prune, or a link straight into one); an entry naming
  // anything else, or none, is left alone. Whether it wrote.
  Result<bool, std::string> repoint_if(const std::function<bool(const std::filesystem::path&)>& stale);

 private:
  std::filesystem::path entry_;
  std::string program_;
};

}  // namespace talvio::platform::linux_desktop
