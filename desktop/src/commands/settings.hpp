// The settings and consent commands.
#pragma once

#include "commands/command.hpp"

namespace talvio::desktop::commands {

Answer settings_get(AppHandle& app, const Args& args);
awaitable<Answer> settings_set(AppHandle& app, Args args);
awaitable<Answer> consent_set(AppHandle& app, Args args);

}  // namespace talvio::desktop::commands
