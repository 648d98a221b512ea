// What the back-end does when the page's render process ends (killed,
// crashed, out of memory). The page the shell loads next starts from the
// back-end's state alone, so nothing may go on that only the dead page knew
// of: a running recording is stopped and kept as an unsent recording (the
// next page lists it under History), a reading is stopped. From here on the
// dead page's commands answer no page.
#pragma once

#include <functional>

#include "lib/app.hpp"

namespace talvio::desktop::commands {

// Called on the main thread as soon as the render process has ended;
// `done` runs once all of it is finished (on a worker thread), so the next
// page finds the kept recording in its first list.
void page_ended(AppHandle& app, std::function<void()> done);

}  // namespace talvio::desktop::commands
