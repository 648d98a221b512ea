// What the history, draft, restart-mark and kept-recording commands share:
// the managed records taken again inside a blocking job, and the way a
// job's answer comes back to the task.
#pragma once

#include <memory>
#include <stdexcept>

#include "commands/command.hpp"
#include "services/services.hpp"
#include "state/app_state.hpp"
#include "store/key_wait.hpp"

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

// As answer_from_blocking, for a job that seals or opens with `key`: a key
// not at hand is waited for without a thread, on the one ask every waiter
// shares, and the job then runs with its answer (store/key_wait.hpp).
template <class Job>
awaitable<Answer> answer_with_key(AppHandle& app, const DataKey& key, Job job) {
  auto answered = co_await run_sealed(app.runtime(), key, std::move(job));
  if (!answered.ok()) co_return answer_of(CommandError(TaskFailed{answered.error()}));
  co_return std::move(answered).value();
}

}  // namespace talvio::desktop::commands
