#include "commands/ai.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> ai_run(AppHandle&, Args) { co_return not_available("ai_run"); }

awaitable<Answer> ai_summary(AppHandle&, Args) { co_return not_available("ai_summary"); }

awaitable<Answer> llm_models(AppHandle&, Args) { co_return not_available("llm_models"); }

}  // namespace talvio::desktop::commands
