#include "commands/settings.hpp"

#include <stdexcept>

#include "state/app_state.hpp"

namespace talvio::desktop::commands {

namespace {

// The job answers by itself, so only plain text crosses back to the task.
// Inside a blocking job the record is taken again from the handle; it is
// published before any command runs, so its absence ends the job abnormally.
std::shared_ptr<AppState> state_for_job(const AppHandle& app) {
  auto state = app.app_state();
  if (!state) throw std::runtime_error("state() called before manage() for talvio_desktop_lib::state::AppState");
  return state;
}

Answer answer_settings(const Result<Settings, SettingsError>& stored) {
  if (!stored.ok()) return answer_of(CommandError(stored.error()));
  return Answer::ok(settings_to_json(stored.value()));
}

}  // namespace

Answer settings_get(AppHandle& app, const Args&) {
  auto state = need_app_state(app);
  if (!state.ok()) return state.error();
  return Answer::ok(settings_to_json(settings_snapshot(**state)));
}

awaitable<Answer> settings_set(AppHandle& app, Args args) {
  auto state = need_app_state(app);
  if (!state.ok()) co_return state.error();
  auto settings = args.required<Settings>("settings", settings_from_value);
  if (!settings.ok()) co_return settings.error();

  // Named before the co_await: g++ 12 destroys a capturing lambda temporary
  // in a co_await expression twice.
  auto job = [&app, next = std::move(settings).value()]() mutable {
    return answer_settings(replace_settings(*state_for_job(app), std::move(next)));
  };
  auto stored = co_await app.runtime().run_blocking(std::move(job));
  if (!stored.ok()) co_return answer_of(CommandError(TaskFailed{stored.error()}));
  co_return std::move(stored).value();
}

awaitable<Answer> consent_set(AppHandle& app, Args args) {
  auto state = need_app_state(app);
  if (!state.ok()) co_return state.error();
  auto consent = args.optional<bool>("consent", read_bool);
  if (!consent.ok()) co_return consent.error();

  auto job = [&app, value = *consent] {
    return answer_settings(set_consent_setting(*state_for_job(app), value));
  };
  auto stored = co_await app.runtime().run_blocking(std::move(job));
  if (!stored.ok()) co_return answer_of(CommandError(TaskFailed{stored.error()}));
  co_return std::move(stored).value();
}

}  // namespace talvio::desktop::commands
