// The recording and dictation commands.
#pragma once

#include "commands/command.hpp"

namespace talvio::desktop::commands {

Answer dictation_discard(AppHandle& app, const Args& args);
awaitable<Answer> recording_start(AppHandle& app, Args args);
awaitable<Answer> recording_stop(AppHandle& app, Args args);
awaitable<Answer> dictation_send(AppHandle& app, Args args);
awaitable<Answer> audio_devices(AppHandle& app, Args args);

}  // namespace talvio::desktop::commands
