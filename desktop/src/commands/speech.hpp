// The read-aloud commands.
#pragma once

#include "commands/command.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> tts_voices(AppHandle& app, Args args);
awaitable<Answer> text_pick(AppHandle& app, Args args);
awaitable<Answer> speech_read(AppHandle& app, Args args);
awaitable<Answer> speech_stop(AppHandle& app, Args args);
awaitable<Answer> speech_pause(AppHandle& app, Args args);
awaitable<Answer> speech_resume(AppHandle& app, Args args);

}  // namespace talvio::desktop::commands
