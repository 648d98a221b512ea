// The one wind-up of what the user made, run by every end: the program's
// (Quit, a termination signal, the relaunch after an update, the display
// gone) and the page's (its render process ended, its document navigated
// away). A recording is the only copy of what the user said, so none may
// go with the page or the process:
//
// - the reading is stopped (nobody is left to stop it);
// - the running recording is stopped and held like any stopped one;
// - every recording the registry holds (waiting for consent, held after a
//   failed keep, an opened file, one whose send is still on its way, one
//   whose text the page has not confirmed as written) is kept on disk as
//   unsent, where the next page (or the next start) lists it under History;
// - the ended page's update handles are closed.
//
// A page's wind-up touches only what that page made (and what no page owns
// any more); the program's touches everything. Each end has one deadline
// for everything it waits on (the page's last texts, a keep in flight, the
// credential store); writing what it holds is never cut short by it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "services/wind_ups.hpp"

namespace talvio::desktop::commands {

using EndClock = std::chrono::steady_clock;
using EndDeadline = EndClock::time_point;

// How long an end waits, in all, on what does not answer.
inline constexpr std::chrono::seconds kEndDeadline{10};
// Of that, how long a page that navigates away may take to write its texts.
inline constexpr std::chrono::milliseconds kLastTextsWait{1500};
// Past the deadline, how long the program's end waits for a file that is
// being written (a kept recording or the texts, its data key in hand) so
// as not to cut it short. Nothing that waits on the credential store gets
// it.
inline constexpr std::chrono::seconds kWriteAllowance{10};

using talvio::desktop::WindUpReport;

// What one wind-up is about.
struct EndScope {
  // The page that ended; none: the program ends (everything is claimed).
  std::optional<std::uint64_t> page;
  EndDeadline deadline;
  // The page navigated away and writes its texts once more as it unloads.
  bool last_texts = false;
  // Tell the page shown that the kept list changed (page ends only).
  bool announce = false;
};

// The wind-up itself, blocking, on any thread; two never overlap (a program
// end waits for a page's that is still writing, within its deadline for
// the keeps).
WindUpReport wind_up(AppHandle& app, EndScope scope);

// Called on the main thread as soon as the page `page` has ended (the page
// number has moved on already): its recording is taken out at once, so the
// next page can start one; the rest runs on a thread of its own (it may
// wait for the page's last write, which may wait on the credential store,
// and must not hold the blocking pool meanwhile) and `done`
// runs once it is finished, so the next page finds the kept recordings in
// its first list; the page is also told when they are kept after it asked.
void page_ended(AppHandle& app, std::uint64_t page, bool navigated, std::function<void()> done);

// The end of the program, whatever ended it, blocking, on the calling
// thread; runs once: a later caller (another thread's exit, say) waits for
// the first one's wind-up and gets its report.
WindUpReport program_ending(AppHandle& app, EndDeadline deadline);
// What program_ending runs once: the program's wind-up, then the wait for
// keeps and a write of the texts still writing (up to kWriteAllowance past
// the deadline), and every recording still held (and texts that reached no
// disk) named in the log as lost.
WindUpReport finish_program(AppHandle& app, EndDeadline deadline);

}  // namespace talvio::desktop::commands
