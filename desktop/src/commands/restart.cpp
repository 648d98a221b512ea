#include "commands/restart.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> window_mark_restart(AppHandle&, Args) { co_return not_available("window_mark_restart"); }

awaitable<Answer> window_unmark_restart(AppHandle&, Args) { co_return not_available("window_unmark_restart"); }

}  // namespace talvio::desktop::commands
