/*
 * Turns environment strings into the app's two folder paths. user_folders gathers HOME and the XDG
 * values, then hands them to user_folders_from, which reads no environment itself and works config
 * out before data, stopping at the first error.
 */
#include "services/user_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "app/app_info.hpp"

namespace talvio::desktop {

namespace fs = std::filesystem;

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Result<UserFolders, std::string> user_folders_from(const std::string& home, const std::string& xdg_config_home,
                                                   const std::string& xdg_data_home) {
  auto base = [&](const std::string& xdg, const char* under_home) -> Result<fs::path, std::string> {
    // A usable XDG value wins before home is looked at, so a missing home is no error when both
    // XDG paths are absolute. With home "/home/a", the value "conf" is relative and gives
    // "/home/a/.config".
    if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg);
    if (home.empty() || !fs::path(home).is_absolute()) {
      return err(std::string("the home folder is not known (HOME is not set)"));
    }
    return fs::path(home) / under_home;
  };
  auto config = base(xdg_config_home, ".config");
  if (!config) return err(std::move(config).error());
  auto data = base(xdg_data_home, ".local/share");
  if (!data) return err(std::move(data).error());
  return UserFolders{*config / kAppIdentifier, *data / kAppIdentifier};
}

Result<UserFolders, std::string> user_folders() {
  std::string home = env_or_empty("HOME");
  if (home.empty()) {
    // The account's own entry stands in for an unset or empty HOME.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return user_folders_from(home, env_or_empty("XDG_CONFIG_HOME"), env_or_empty("XDG_DATA_HOME"));
}

}  // namespace talvio::desktop
