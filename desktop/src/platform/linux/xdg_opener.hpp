// The URL opener of this platform: the desktop's default handler, reached
// through xdg-open.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/opener.hpp"

namespace talvio::platform::linux_desktop {

// How long an opener is given to show that it failed. xdg-open hands the
// address to a browser that is already running and ends, or fails at once
// (no handler, no tool it needs); when it starts the browser itself it runs
// for as long as the browser does.
inline constexpr std::chrono::milliseconds kOpenerWatch{2000};

class XdgOpener : public Opener {
 public:
  explicit XdgOpener(std::chrono::milliseconds watch = kOpenerWatch) : watch_(watch) {}
  // Waits for xdg-open for the watch at most: one that ends within it with
  // a status other than 0, or by a signal, failed to open the address; one
  // still running then counts as having opened it.
  Status<std::string> open_url(std::string_view url) override;

 private:
  std::chrono::milliseconds watch_;
};

}  // namespace talvio::platform::linux_desktop
