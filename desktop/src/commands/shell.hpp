// The app shell: app info, window and language commands.
#pragma once

#include "commands/command.hpp"
#include "state/settings.hpp"

namespace talvio::desktop::commands {

Answer app_info(AppHandle& app, const Args& args);
Answer window_hide(AppHandle& app, const Args& args);
awaitable<Answer> login_items_open(AppHandle& app, Args args);
Answer ui_language_applied(AppHandle& app, const Args& args);

// The "language" argument: exactly "de", "en" or "es".
Result<UiLanguage, std::string> read_ui_language(const Json& value);

}  // namespace talvio::desktop::commands
