#include "platform/linux/exit_hook.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

namespace talvio::platform::linux_desktop {
namespace {

// Never destroyed: it is called while the statics are about to go.
std::function<void(int)>* hook = nullptr;

extern "C" void on_process_exit(int status, void*) {
  if (hook && *hook) (*hook)(status);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

Status<std::string> install_exit_hook(std::function<void(int status)> wind_up) {
  if (hook) return err(std::string("the exit hook is installed already"));
  hook = new std::function<void(int)>(std::move(wind_up));
  if (::on_exit(on_process_exit, nullptr) != 0) return err(std::string("on_exit refused the handler"));
  return {};
}

}  // namespace talvio::platform::linux_desktop
