// Xlib ends the process on a fatal I/O error (the display gone) through its
// I/O-error handler, and the default one, like the one a library may set,
// calls exit() or _exit() on its own terms. Ours ends it with exit(1), the
// way Qt does, so the exit hook winds up first. Kept apart from our other
// code: Xlib's header defines names (Status, Bool) that ours use.
#pragma once

namespace talvio::platform::linux_desktop {

// Sets our handler (again): a library that opens the display later may
// set its own, so it is set once more after it has.
void replace_x_io_error_handler();

}  // namespace talvio::platform::linux_desktop
