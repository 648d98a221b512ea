// The kept (unsent) recording commands.
#pragma once

#include "commands/command.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> unsent_list(AppHandle& app, Args args);
awaitable<Answer> unsent_delete(AppHandle& app, Args args);

}  // namespace talvio::desktop::commands
