// The global shortcut command.
#pragma once

#include "commands/command.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> shortcut_set(AppHandle& app, Args args);

}  // namespace talvio::desktop::commands
