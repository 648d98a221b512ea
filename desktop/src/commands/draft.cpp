#include "commands/draft.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> draft_save(AppHandle&, Args) { co_return not_available("draft_save"); }

awaitable<Answer> draft_take(AppHandle&, Args) { co_return not_available("draft_take"); }

}  // namespace talvio::desktop::commands
