// The draft commands.
#pragma once

#include "commands/command.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> draft_save(AppHandle& app, Args args);
awaitable<Answer> draft_take(AppHandle& app, Args args);

// Writes the texts held in memory after a failed write, when they may be
// written as they are (none were handed over unread after them); blocking
// on the disk, but not behind a write or take under way (then it writes
// nothing). Whether they landed.
bool write_held_texts(AppHandle& app);

}  // namespace talvio::desktop::commands
