// The restart mark commands.
#pragma once

#include "commands/command.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> window_mark_restart(AppHandle& app, Args args);
awaitable<Answer> window_unmark_restart(AppHandle& app, Args args);

}  // namespace talvio::desktop::commands
