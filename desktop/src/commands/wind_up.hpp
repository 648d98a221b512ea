// The one wind-up of what the user made, run by every end: the program's
// (Quit, a termination signal, the relaunch after an update, the display
// gone) and the page's (its render process ended, a new document loaded in
// its place). A recording is the only copy of what the user said, so none
// may go with the page or the process:
//
// - the reading is stopped (nobody is left to stop it);
// - the running recording is stopped and held like any stopped one;
// - every recording the registry holds (waiting for consent, held after a
//   failed keep, an opened file, one whose send is still on its way, which
//   that send then abandons) is kept on disk as unsent, where the next page
//   (or the next start) lists it under History;
// - the ended page's update handles are closed.
//
// From the moment the wind-up begins, the ended page's commands answer no
// page and start nothing lasting.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "lib/app.hpp"

namespace talvio::desktop::commands {

struct WindUpReport {
  bool recording_stopped = false;
  std::size_t kept = 0;
  // Recordings that could not be written: they stay held in memory.
  std::size_t failed = 0;
};

// The wind-up itself, blocking, on any thread; two never overlap (a program
// end waits for a page's that is still writing). `ended_page` is the page
// number that ended: its update handles are closed.
WindUpReport wind_up(AppHandle& app, std::uint64_t ended_page);

// Called on the main thread as soon as the page has ended; `done` runs once
// the wind-up is finished (on a blocking thread), so the next page finds the
// kept recordings in its first list; the page is also told when they are
// kept after it has asked.
void page_ended(AppHandle& app, std::function<void()> done);

// The end of the program, whatever ended it; runs once (a second call does
// nothing), blocking, on the calling thread.
WindUpReport program_ending(AppHandle& app);

// Blocks until no wind-up runs, at most `limit` (the list of kept
// recordings is read after it). false when one still runs.
bool wait_for_wind_up(std::chrono::milliseconds limit);

}  // namespace talvio::desktop::commands
