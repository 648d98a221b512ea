// The audio file import commands.
#pragma once

#include "commands/command.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> file_pick(AppHandle& app, Args args);
awaitable<Answer> file_open(AppHandle& app, Args args);

}  // namespace talvio::desktop::commands
