// An exit() that none of our code asked for: Qt ends the process with
// exit(1) when the connection to its display breaks (the session ended, the
// X server gone), and Xlib does the same on a fatal I/O error. The way out
// in main() never runs then, and the destructors of static objects run
// while the capture, playback and worker threads still use them.
//
// The hook runs the program's wind-up first, then ends the process at once
// with the status exit() was given, before any static object is destroyed.
#pragma once

#include <functional>
#include <string>

#include "util/result.hpp"

namespace talvio::platform::linux_desktop {

// One per process; `wind_up` gets exit()'s status and runs on the thread
// that called exit().
Status<std::string> install_exit_hook(std::function<void(int status)> wind_up);

}  // namespace talvio::platform::linux_desktop
