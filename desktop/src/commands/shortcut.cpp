#include "commands/shortcut.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> shortcut_set(AppHandle&, Args) { co_return not_available("shortcut_set"); }

}  // namespace talvio::desktop::commands
