// The framework operations the page may call besides the commands: a fixed
// grant decided at build time. Minimize, drag and maximize the window, write
// plain text to the clipboard, switch start at login, restart the program.
// Anything else is refused with a plain text, and failures are plain texts
// too (the page treats them as errors of kind "app"). Main thread only.
#pragma once

#include <string_view>

#include "lib/answer.hpp"
#include "lib/app.hpp"

namespace talvio::desktop {

Answer run_granted_operation(AppHandle& app, std::string_view operation, std::string_view args_json);

}  // namespace talvio::desktop
