#include "commands/held_retry.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "commands/dictation.hpp"
#include "dictation/dictation.hpp"
#include "common/diagnostics.hpp"
#include "services/services.hpp"
#include "util/clock.hpp"

namespace talvio::desktop::commands {

bool something_held(const Services& services) {
  if (services.held_texts->writable()) return true;
  return services.dictation && !services.dictation->listed_held_entries().empty();
}

// Asking for a retry never fails what asked: without one, what is held
// stays held, and the next write or end tries again.
void retry_held_later(AppHandle& app) noexcept {
  try {
    app.held_retry().hold([&app] { return retry_held_now(app); });
  } catch (const std::exception& e) {
    log_could_not("ask for a retry of what is held", e.what());
  } catch (...) {
  }
}

void retry_held_soon(AppHandle& app) noexcept {
  try {
    app.held_retry().nudge([&app] { return retry_held_now(app); });
  } catch (const std::exception& e) {
    log_could_not("ask for a retry of what is held", e.what());
  } catch (...) {
  }
}

bool retry_held_now(AppHandle& app) {
  auto services = app.services();
  if (!services) return false;
  TextsKeeper& texts = services->texts(app);
  // Texts earlier pages handed over before the draft was read are written
  // after it once the credential store answers (the page shown keeps its
  // own).
  if (!something_held(*services) && !texts.unread_for(app.page())) return false;
  if (!texts.retry(app.page())) return true;
  if (services->dictation) {
    const std::size_t kept = services->dictation->keep_held(unix_time_now());
    if (kept > 0) {
      log_line("kept " + std::to_string(kept) + (kept == 1 ? " recording" : " recordings") +
               " held in memory under History as not sent");
      announce_unsent_changed(app);
    }
  }
  return something_held(*services) || texts.unread_for(app.page());
}

}  // namespace talvio::desktop::commands
