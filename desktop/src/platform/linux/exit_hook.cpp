#include "platform/linux/exit_hook.hpp"

#include "platform/linux/x_io_error.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace talvio::platform::linux_desktop {
namespace {

// Never destroyed: it is called while the statics are about to go.
std::function<int(int)>* hook = nullptr;
// Both handlers are registered.
std::atomic<bool> armed{false};

extern "C" void on_process_exit(int status, void*) {
  int final_status = status;
  if (hook && *hook) final_status = (*hook)(status);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(final_status);
}

// Registered just before on_process_exit, so it is the next handler any
// other thread's exit() would run while the first one's wind-up is on its
// way (on_process_exit, once begun, always ends the process itself): that
// thread waits here until the process ends.
extern "C" void hold_other_exits(int, void*) {
  if (!armed.load()) return;
  for (;;) ::pause();
}

}  // namespace

Status<std::string> install_exit_hook(std::function<int(int status)> wind_up) {
  if (hook) return err(std::string("the exit hook is installed already"));
  hook = new std::function<int(int)>(std::move(wind_up));
  // Exit handlers run in the reverse order of their registration, so one a
  // library registers when it is first used runs before ours. OpenSSL's
  // clean-up would free the locks that sealing the kept recordings needs:
  // main starts it first, without a handler of its own (the process never
  // runs it anyway: every way out of ours ends with _exit).
  if (::on_exit(hold_other_exits, nullptr) != 0 || ::on_exit(on_process_exit, nullptr) != 0) {
    return err(std::string("on_exit refused the handler"));
  }
  armed.store(true);
  replace_x_io_error_handler();
  return {};
}

}  // namespace talvio::platform::linux_desktop
