// The draft commands.
#pragma once

#include <chrono>
#include <cstdint>

#include "commands/command.hpp"

namespace talvio::desktop {
class Services;
}

namespace talvio::desktop::commands {

awaitable<Answer> draft_save(AppHandle& app, Args args);
awaitable<Answer> draft_take(AppHandle& app, Args args);

// Writes the texts held in memory after a failed write, when they may be
// written as they are (none were handed over unread after them); blocking
// on the disk, but not behind a write or take under way (then it writes
// nothing). Whether they landed.
bool write_held_texts(AppHandle& app);

// Told to the page whose take waits for the credential store: texts from
// before it (the draft, or what earlier pages handed over) are held until
// the store answers.
inline constexpr const char* kDraftWaitingEvent = "draft://waiting";

// Whether texts handed over unread are held that a write for `page` would
// join (its own are in its fields, not joined).
bool unread_texts_for(const Services& services, std::uint64_t page);
// Whether the texts handed over unread, joined after the draft, were found
// larger than a draft can hold (nothing can write them).
bool unread_texts_too_large(const Services& services);
// Texts handed over unread by pages before `page` (the page shown: its own
// stay in its fields until its take answers): once the data key is at hand,
// the draft is read and written with them joined after it, by the take's
// rule. Blocking on the disk; never on the credential store, nor behind a
// write or take under way (then it writes nothing). Whether nothing is left
// for it to write.
bool write_unread_texts(AppHandle& app, std::uint64_t page);
// The same at the program's end, for every page's texts: waits for the data
// key and for a write under way, at most until `deadline`.
bool write_unread_texts_by(AppHandle& app, std::chrono::steady_clock::time_point deadline);

}  // namespace talvio::desktop::commands
