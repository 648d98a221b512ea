// The history commands.
#pragma once

#include "commands/command.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> history_list(AppHandle& app, Args args);
awaitable<Answer> history_add(AppHandle& app, Args args);
awaitable<Answer> history_delete(AppHandle& app, Args args);
// Unlike the other three this does not go through the history key, so it can clear without one.
awaitable<Answer> history_clear(AppHandle& app, Args args);

}  // namespace talvio::desktop::commands
