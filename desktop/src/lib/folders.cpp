/*
 * Works out the per-user folders from the environment on each call, without creating them or
 * checking that they exist.
 */
#include "lib/folders.hpp"

#include <cstdlib>

#include "lib/app_info.hpp"

namespace talvio::desktop {
namespace {

Result<std::filesystem::path, std::string> xdg_folder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // An unset, empty or relative value falls through to HOME: with XDG_CONFIG_HOME "conf" and HOME
  // "/home/u", the result is "/home/u/.config" followed by the identifier.
  if (value && *value && std::filesystem::path(value).is_absolute()) {
    return std::filesystem::path(value) / kAppIdentifier;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home || !std::filesystem::path(home).is_absolute()) {
    return err(std::string("unknown path: neither ") + variable + " nor HOME names an absolute folder");
  }
  return std::filesystem::path(home) / fallback / kAppIdentifier;
}

}  // namespace

Result<std::filesystem::path, std::string> config_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path, std::string> data_folder() {
  return xdg_folder("XDG_DATA_HOME", ".local/share");
}

}  // namespace talvio::desktop
