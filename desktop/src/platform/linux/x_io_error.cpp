#include "platform/linux/x_io_error.hpp"

#include <X11/Xlib.h>

#include <cstdlib>

namespace talvio::platform::linux_desktop {
namespace {

extern "C" int on_x_io_error(Display*) {
  // The display is gone: end through the exit hook, as Qt does.
  std::exit(1);
}

}  // namespace

void replace_x_io_error_handler() { XSetIOErrorHandler(on_x_io_error); }

}  // namespace talvio::platform::linux_desktop
