#include "commands/files.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> file_pick(AppHandle&, Args) { co_return not_available("file_pick"); }

awaitable<Answer> file_open(AppHandle&, Args) { co_return not_available("file_open"); }

}  // namespace talvio::desktop::commands
