#include "commands/unsent.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> unsent_list(AppHandle&, Args) { co_return not_available("unsent_list"); }

awaitable<Answer> unsent_delete(AppHandle&, Args) { co_return not_available("unsent_delete"); }

}  // namespace talvio::desktop::commands
