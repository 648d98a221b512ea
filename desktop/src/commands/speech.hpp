// The read-aloud commands.
#pragma once

#include <optional>

#include "commands/command.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> tts_voices(AppHandle& app, Args args);
awaitable<Answer> text_pick(AppHandle& app, Args args);
awaitable<Answer> speech_read(AppHandle& app, Args args);
awaitable<Answer> speech_stop(AppHandle& app, Args args);
awaitable<Answer> speech_pause(AppHandle& app, Args args);
awaitable<Answer> speech_resume(AppHandle& app, Args args);

// Stops the reading when the page `page` started it (any reading when none
// is given): an ended page's wind-up never stops the next page's reading.
void stop_reading_of(const AppHandle& app, std::optional<std::uint64_t> page);

}  // namespace talvio::desktop::commands
