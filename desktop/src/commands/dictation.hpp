// The recording and dictation commands: start and stop a recording from the
// microphone, list the microphones, send a finished or kept recording, and
// drop a finished one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/command.hpp"
#include "dictation/dictation.hpp"

namespace talvio {
class AudioHost;
}

namespace talvio::desktop::commands {

Answer dictation_discard(AppHandle& app, const Args& args);
awaitable<Answer> recording_start(AppHandle& app, Args args);
awaitable<Answer> recording_stop(AppHandle& app, Args args);
awaitable<Answer> dictation_send(AppHandle& app, Args args);
awaitable<Answer> audio_devices(AppHandle& app, Args args);

// For the end of the page that ran a recording: stops the recording and
// keeps it as an unsent recording (listed under History). Does nothing when
// no recording runs.
awaitable<void> keep_recording_of_ended_page(AppHandle& app);

// A recording still running when the program ends is stopped and kept on
// disk as unsent (listed under History at the next start) rather than lost
// with the process. Blocking; called on the way out, after the event loop.
void keep_recording_in_progress(const AppHandle& app);

// The audio device layer the recording commands record from: the
// platform's own until another one is set (tests use a scripted one).
void use_audio_host(std::shared_ptr<AudioHost> host);

// {"id","seconds"} and "liveText" only when there is one; seconds always
// in the number form with a decimal point.
std::string recording_info_json(std::uint64_t id, double seconds, const std::optional<std::string>& live_text);
std::string dictation_outcome_json(const DictationOutcome& outcome);
// The "source" argument of dictation_send.
Result<SendSource, std::string> read_send_source(const Json& value);

}  // namespace talvio::desktop::commands
