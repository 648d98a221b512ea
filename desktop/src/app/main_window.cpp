/*
 * Shows and hides the main window through the platform services the AppHandle holds. Close
 * requests and later launches end in the same two functions, one for showing and one for hiding. A
 * failed window step is logged and a missing window skipped, so callers get no error back.
 */
#include "app/main_window.hpp"

#include <algorithm>

#include "common/diagnostics.hpp"
#include "platform/autostart.hpp"
#include "platform/events.hpp"
#include "platform/window.hpp"

namespace talvio::desktop {
namespace {

void logged(std::string_view what, const Status<std::string>& result) {
  if (!result.ok()) log_could_not(what, result.error());
}

}  // namespace

void show_main_window(AppHandle& app) {
  const auto& window = app.platform().window;
  if (!window) return;
  logged("unminimize window", window->unminimize());
  logged("show window", window->show());
  logged("focus window", window->focus());
}

void hide_main_window(AppHandle& app) {
  // Comes before the window check below, whose early return would otherwise swallow the stop
  // request.
  if (const auto& events = app.platform().events) {
    events->emit("dictation://stop", "null");
  } else {
    log_could_not("ask to stop recording", "the page is not connected");
  }
  const auto& window = app.platform().window;
  if (!window) return;
  logged("hide window", window->hide());
}

void handle_close_requested(AppHandle& app) { hide_main_window(app); }

bool started_at_login(const std::vector<std::string>& args) {
  // Compares whole arguments: "--autostart=1" does not count.
  return std::find(args.begin(), args.end(), platform::kAutostartArgument) != args.end();
}

void on_second_instance(AppHandle& app, const platform::Launch& launch) {
  if (started_at_login(launch.args)) return;
  show_main_window(app);
}

}  // namespace talvio::desktop
