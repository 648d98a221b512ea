// The per-user folders of the app, named after the application identifier:
// configuration ($XDG_CONFIG_HOME/app.talvio.desktop, by default
// ~/.config/app.talvio.desktop) holds "settings.json"; data
// ($XDG_DATA_HOME/app.talvio.desktop, by default
// ~/.local/share/app.talvio.desktop) holds the sealed stores and the restart
// mark. Only the paths are worked out; nothing is created.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace talvio::desktop {

struct UserFolders {
  std::filesystem::path config;
  std::filesystem::path data;
};

// From the environment; the error says why no home folder could be found.
Result<UserFolders, std::string> user_folders();

// The same from given values (empty for unset), for tests. An XDG variable
// that is not an absolute path is ignored, as the XDG rules ask.
Result<UserFolders, std::string> user_folders_from(const std::string& home, const std::string& xdg_config_home,
                                                   const std::string& xdg_data_home);

}  // namespace talvio::desktop
