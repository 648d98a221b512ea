// The draft commands.
#pragma once

#include "commands/command.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> draft_save(AppHandle& app, Args args);
awaitable<Answer> draft_take(AppHandle& app, Args args);

}  // namespace talvio::desktop::commands
