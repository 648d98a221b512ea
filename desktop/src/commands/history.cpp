#include "commands/history.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> history_list(AppHandle&, Args) { co_return not_available("history_list"); }

awaitable<Answer> history_add(AppHandle&, Args) { co_return not_available("history_add"); }

awaitable<Answer> history_delete(AppHandle&, Args) { co_return not_available("history_delete"); }

awaitable<Answer> history_clear(AppHandle&, Args) { co_return not_available("history_clear"); }

}  // namespace talvio::desktop::commands
