// The API key commands and the speech-to-text model list.
#pragma once

#include "commands/command.hpp"

namespace talvio::desktop::commands {

Answer key_page_open(AppHandle& app, const Args& args);
awaitable<Answer> key_save(AppHandle& app, Args args);
awaitable<Answer> key_check(AppHandle& app, Args args);
awaitable<Answer> key_delete(AppHandle& app, Args args);
awaitable<Answer> keys_status(AppHandle& app, Args args);
awaitable<Answer> stt_models(AppHandle& app, Args args);

}  // namespace talvio::desktop::commands
