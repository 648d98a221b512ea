// The framework operations the page may call besides the commands: a fixed
// grant decided at build time. Minimize, drag and maximize the window, write
// plain text to the clipboard, switch start at login, restart the program,
// and drive the updater.
// Anything else is refused with a plain text, and failures are plain texts
// too (the page treats them as errors of kind "app"). Main thread only.
#pragma once

#include <string_view>

#include "common/answer.hpp"
#include "app/app.hpp"

namespace talvio::desktop {

Answer run_granted_operation(AppHandle& app, std::string_view operation, std::string_view args_json);

// The updater's operations (check, download, install) and the closing of
// the handles they give out, which answer later through `reply`. False for
// any other operation (then `reply` is not called). `page`: the page that
// asked; a page that has ended starts nothing, and its handles are closed.
bool run_update_operation(AppHandle& app, std::string_view operation, std::string_view args_json, Reply reply,
                          std::uint64_t page);

}  // namespace talvio::desktop
