#include "commands/held_retry.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "commands/dictation.hpp"
#include "commands/draft.hpp"
#include "dictation/dictation.hpp"
#include "common/diagnostics.hpp"
#include "services/services.hpp"
#include "util/clock.hpp"

namespace talvio::desktop::commands {

namespace {

// How long one try waits for the credential store: a frozen one costs the
// try this, and the next try waits for the same ask instead of another.
constexpr std::chrono::seconds kKeyWait{2};

}  // namespace

namespace {

// Texts earlier pages handed over before the draft was read: written after
// it once the credential store answers (the page shown keeps its own).
bool unread_texts_waiting(const AppHandle& app, const Services& services) {
  return unread_texts_for(services, app.page());
}

}  // namespace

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
  if (!services || (!something_held(*services) && !unread_texts_waiting(app, *services))) return false;
  // Both are sealed with the one data key.
  auto key = services->unsent_key.get_within(true, std::chrono::steady_clock::now() + kKeyWait);
  if (!key.ok()) return true;
  write_held_texts(app);
  write_unread_texts(app, app.page());
  if (services->dictation) {
    const std::size_t kept = services->dictation->keep_held(unix_time_now());
    if (kept > 0) {
      log_line("kept " + std::to_string(kept) + (kept == 1 ? " recording" : " recordings") +
               " held in memory under History as not sent");
      announce_unsent_changed(app);
    }
  }
  return something_held(*services) || unread_texts_waiting(app, *services);
}

}  // namespace talvio::desktop::commands
