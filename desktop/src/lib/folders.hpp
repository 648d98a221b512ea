// The per-user folders, named after the application identifier: the
// configuration folder ($XDG_CONFIG_HOME or ~/.config) and the data folder
// ($XDG_DATA_HOME or ~/.local/share). A relative XDG value is ignored, as the
// base-directory rules say.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace talvio::desktop {

Result<std::filesystem::path, std::string> config_folder();
Result<std::filesystem::path, std::string> data_folder();

}  // namespace talvio::desktop
