// The AI action commands.
#pragma once

#include "commands/command.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> ai_run(AppHandle& app, Args args);
awaitable<Answer> ai_summary(AppHandle& app, Args args);
awaitable<Answer> llm_models(AppHandle& app, Args args);

}  // namespace talvio::desktop::commands
