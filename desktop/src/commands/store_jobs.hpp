// What the history, draft, restart-mark and kept-recording commands share:
// the managed records taken again inside a blocking job, and the way a
// job's answer comes back to the task.
#pragma once

#include <memory>
#include <stdexcept>

#include "commands/command.hpp"
#include "services/services.hpp"
#include "state/app_state.hpp"

namespace talvio::desktop::commands {

// Inside a blocking job the records are taken again from the handle. They
// are published before any command runs, so their absence ends the job
// abnormally (answered as a failed background task).
inline std::shared_ptr<Services> services_for_job(const AppHandle& app) {
  auto services = app.services();
  if (!services) throw std::runtime_error("state() called before manage() for talvio_desktop_lib::services::Services");
  return services;
}

inline std::shared_ptr<AppState> app_state_for_job(const AppHandle& app) {
  auto state = app.app_state();
  if (!state) throw std::runtime_error("state() called before manage() for talvio_desktop_lib::state::AppState");
  return state;
}

// Runs `job` (which gives the Answer itself) on the blocking pool; a lost
// job answers TaskFailed.
template <class Job>
awaitable<Answer> answer_from_blocking(AppHandle& app, Job job) {
  auto answered = co_await app.runtime().run_blocking(std::move(job));
  if (!answered.ok()) co_return answer_of(CommandError(TaskFailed{answered.error()}));
  co_return std::move(answered).value();
}

// As answer_from_blocking, for a job that needs `key`: on the credential
// pool while the key is not at hand (its ask may wait on a credential store
// that does not answer), so that it never takes a blocking thread for that.
template <class Job>
awaitable<Answer> answer_with_key(AppHandle& app, const DataKey& key, Job job) {
  if (key.cached()) co_return co_await answer_from_blocking(app, std::move(job));
  auto answered = co_await app.runtime().run_on_credentials(std::move(job));
  if (!answered.ok()) co_return answer_of(CommandError(TaskFailed{answered.error()}));
  co_return std::move(answered).value();
}

}  // namespace talvio::desktop::commands
