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

namespace talvio::desktop::commands {

Answer dictation_discard(AppHandle& app, const Args& args);
awaitable<Answer> recording_start(AppHandle& app, Args args);
awaitable<Answer> recording_stop(AppHandle& app, Args args);
awaitable<Answer> dictation_send(AppHandle& app, Args args);
awaitable<Answer> audio_devices(AppHandle& app, Args args);

// The event that tells the page to list the kept recordings again: some were
// kept out of its sight (the wind-up of an earlier page, a send or a stop of
// a page that has ended).
inline constexpr const char* kUnsentChangedEvent = "unsent://changed";
void announce_unsent_changed(const AppHandle& app);

// What the user makes may have to be kept at an end that finds the
// credential store locked or gone: the data keys are fetched (made, the
// first time) on a blocking thread at the start, and again as soon as a
// recording exists when that fetch failed.
void fetch_data_keys_ahead(AppHandle& app);

// The running recording of `page`, taken out of its slot at once (cheap, any
// thread) so that the next page can start its own; false when that page was
// not recording. It waits, taken, for stop_recording_for_wind_up.
bool take_recording_of_page(const AppHandle& app, std::uint64_t page);

// Stops the recordings taken at the end of `page` (or, when none is given,
// every taken one and whatever recording runs), and holds each in the
// registry like any stopped one, owned by its page (its live transcript is
// closed): the wind-up then keeps them with the rest. Blocking; true when a
// recording was stopped.
bool stop_recording_for_wind_up(const AppHandle& app, std::optional<std::uint64_t> page);

// A stopped recording (or an opened file) whose page has ended: nobody will
// send or discard it by its id, so it goes to the kept recordings and the
// page is told. On a failure it stays held in memory and the reason is logged.
awaitable<void> keep_for_next_page(AppHandle& app, std::uint64_t id);

// {"id","seconds"} and "liveText" only when there is one; seconds always
// in the number form with a decimal point.
std::string recording_info_json(std::uint64_t id, double seconds, const std::optional<std::string>& live_text);
std::string dictation_outcome_json(const DictationOutcome& outcome);
// The "source" argument of dictation_send.
Result<SendSource, std::string> read_send_source(const Json& value);

}  // namespace talvio::desktop::commands
