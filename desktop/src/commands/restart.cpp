#include "commands/restart.hpp"

#include "commands/store_jobs.hpp"
#include "common/diagnostics.hpp"
#include "platform/window.hpp"
#include "store/restart_mark.hpp"
#include "util/clock.hpp"

namespace talvio::desktop::commands {

namespace {

// Shown means: the window exists, is visible and holds the input focus.
bool window_shown(const AppHandle& app) {
  const auto& window = app.platform().window;
  if (!window) return false;
  if (!window->visible()) return false;
  return window->focused();
}

}  // namespace

awaitable<Answer> window_mark_restart(AppHandle& app, Args args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  auto version = args.required<std::string>("version", read_text);
  if (!version.ok()) co_return version.error();
  // Decided before any file work.
  const bool shown = window_shown(app);
  auto job = [&app, shown, version = std::move(version).value()] {
    auto written = write_restart_mark(services_for_job(app)->restart_mark, !shown, unix_time_now(), version);
    // The page goes on with the update either way; a missing mark only
    // means the usual start-up rule decides the window.
    if (!written.ok()) log_could_not("mark the window for the restart", written.error().message());
    return answer_null();
  };
  co_return co_await answer_from_blocking(app, std::move(job));
}

awaitable<Answer> window_unmark_restart(AppHandle& app, Args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  auto job = [&app] {
    auto removed = remove_restart_mark(services_for_job(app)->restart_mark);
    if (!removed.ok()) log_could_not("remove the restart mark", removed.error().message());
    return answer_null();
  };
  co_return co_await answer_from_blocking(app, std::move(job));
}

}  // namespace talvio::desktop::commands
