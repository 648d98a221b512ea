// The app shell: app info, window and language commands.
#pragma once

#include "commands/command.hpp"

namespace talvio::desktop::commands {

Answer app_info(AppHandle& app, const Args& args);
Answer window_hide(AppHandle& app, const Args& args);
Answer login_items_open(AppHandle& app, const Args& args);
Answer ui_language_applied(AppHandle& app, const Args& args);

}  // namespace talvio::desktop::commands
