// SIGTERM (the session ending, a service manager, `kill`), SIGINT (Ctrl+C in
// its terminal) and SIGHUP (that terminal closed) end the program the way the
// tray's "quit" does: through the event loop and the usual way out, so that
// what the user made is kept. The handler itself only
// writes one byte into a pipe; the event loop reads it and calls back on
// the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/result.hpp"

class QSocketNotifier;

namespace talvio::platform::linux_desktop {

class TerminationSignal {
 public:
  // Installs the handler for the life of the process; `on_signal` runs on
  // the main thread, once per signal. One per process.
  static Result<std::unique_ptr<TerminationSignal>, std::string> install(std::function<void()> on_signal);
  ~TerminationSignal();
  TerminationSignal(const TerminationSignal&) = delete;
  TerminationSignal& operator=(const TerminationSignal&) = delete;

 private:
  TerminationSignal() = default;
  std::function<void()> on_signal_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace talvio::platform::linux_desktop
