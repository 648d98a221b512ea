// An exit() that none of our code asked for: Qt ends the process with
// exit(1) when the connection to its display breaks (the session ended, the
// X server gone), and Xlib does the same on a fatal I/O error. The way out
// in main() never runs then, and the destructors of static objects run
// while the capture, playback and worker threads still use them.
//
// The hook runs the program's wind-up first, then ends the process at once
// with the status it gives, before any static object is destroyed. A second
// exit() on another thread meanwhile (at a lost display the GUI thread and
// a web-engine thread on the same connection can both call it) waits for
// the first one's end instead of running the remaining exit handlers under
// it. Xlib's fatal I/O-error handler is replaced by one that goes the same
// way, so no library ends the process past the wind-up.
#pragma once

#include <functional>
#include <string>

#include "util/result.hpp"

namespace talvio::platform::linux_desktop {

// One per process; `wind_up` gets exit()'s status, runs on the thread that
// called exit(), and gives the status the process ends with.
Status<std::string> install_exit_hook(std::function<int(int status)> wind_up);

}  // namespace talvio::platform::linux_desktop
