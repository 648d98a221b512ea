// The process itself: end it with an exit code (the tray's "quit"), or start
// it anew (the page's restart after an update). Called on the main thread.
#pragma once

#include <string>

#include "util/result.hpp"

namespace talvio::platform {

class Process {
 public:
  virtual ~Process() = default;
  // Ends the event loop; the process exits with `code` once it has unwound.
  virtual void exit(int code) = 0;
  // Lets go of the single-instance lock, starts a new process with this
  // process's arguments, then ends this one with code 0.
  virtual Status<std::string> relaunch() = 0;
};

}  // namespace talvio::platform
