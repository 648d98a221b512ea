// Live transcription of a running recording: the session task that opens
// the realtime connection, installs itself beside the recording and feeds
// it every 100 ms (the waits are Services::live_waits), and the step of
// recording_stop that collects the final text. Best effort and silent: nothing is logged or shown when it cannot
// start or breaks down; the recording is then transcribed after stop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/command.hpp"
#include "dictation/live.hpp"
#include "state/settings.hpp"

namespace talvio::desktop::commands {

// The service is Mistral, speaker separation is off, live transcription is
// on and consent was given.
bool live_allowed(const Settings& settings);

// Called by recording_start right after it stored the capture of this
// generation (outside the recording's lock). Starts the session task when
// the settings allow it; never waits, never fails.
void start_live_transcript(AppHandle& app, std::uint64_t generation);

// Finishes a session taken at stop: the final text after vocabulary
// correction, or none when it failed, timed out or holds only white space.
awaitable<std::optional<std::string>> finish_live_text(AppHandle& app, LiveFeed feed);

}  // namespace talvio::desktop::commands
