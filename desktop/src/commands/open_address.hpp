// Opening an address with the system's default handler, for the commands
// that do (a key page, the login items).
#pragma once

#include <string>

#include "commands/command.hpp"

namespace talvio::desktop::commands {

// Hands `address` to the platform's opener and answers null once it took
// it, or CommandError::TaskFailed with the opener's text (`no_opener` when
// there is none). The opener waits a moment to see whether it failed, on
// the blocking pool.
awaitable<Answer> open_address(AppHandle& app, std::string address, std::string no_opener);

}  // namespace talvio::desktop::commands
