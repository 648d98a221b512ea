// The audio file import commands: an opened or dropped audio file becomes a
// pending recording, exactly like a stopped one.
#pragma once

#include <filesystem>

#include "commands/command.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> file_pick(AppHandle& app, Args args);
awaitable<Answer> file_open(AppHandle& app, Args args);

// Decodes the file, holds it as a pending recording and gives its
// RecordingInfo; a blocking job.
// `added`, when given, receives the id the recording is held under;
// `page` is the page that owns it.
CommandResult import_audio_file(const AppHandle& app, const std::filesystem::path& path,
                                std::uint64_t* added = nullptr, std::uint64_t page = 0);

}  // namespace talvio::desktop::commands
