// What could be written nowhere and is held in memory (the page's texts
// after a failed write, texts pages that ended handed over before the draft
// could be read, recordings an end could not keep) is tried again:
// after a pause, while it stays held (app/retry_worker.hpp), and at once
// when a write lands (room is back). What lands leaves memory: a held
// recording goes under History as not sent (the page is told to list again),
// the texts become the draft. So the page's notices clear by themselves,
// and a crash after room returned loses nothing.
#pragma once

#include "app/app.hpp"

namespace talvio::desktop {
class Services;
}

namespace talvio::desktop::commands {

// Whether anything is held that a retry could write.
bool something_held(const Services& services);
// Something was held: tried again after the pause.
void retry_held_later(AppHandle& app) noexcept;
// A write landed: tried again at once.
void retry_held_soon(AppHandle& app) noexcept;
// One try, blocking (the credential store asked within a bound); whether
// something is still held.
bool retry_held_now(AppHandle& app);

}  // namespace talvio::desktop::commands
