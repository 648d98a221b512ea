/*
 * Runs the page's history requests as jobs on the history store and turns their results into
 * answers. A handler first makes sure the services exist, and the app state too where settings
 * matter, then reads its arguments, and only then hands over a job; a request that fails early
 * never reaches the store. The job looks the services up again through the app. Listing, adding
 * and deleting go through answer_with_key with the history key, while clearing runs as a plain
 * blocking job.
 */
#include "commands/history.hpp"

#include "commands/store_jobs.hpp"
#include "store/history_store.hpp"
#include "util/clock.hpp"

namespace talvio::desktop::commands {

namespace {

// The writer is called only after the error check, so it never sees the value of a failed result.
template <class T>
Answer answer_history(const Result<T, HistoryError>& r, std::string (*write)(const T&)) {
  if (!r.ok()) return answer_of(CommandError(r.error()));
  return Answer::ok(write(r.value()));
}

Answer answer_history(const Status<HistoryError>& r) {
  if (!r.ok()) return answer_of(CommandError(r.error()));
  return answer_null();
}

}  // namespace

awaitable<Answer> history_list(AppHandle& app, Args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  auto state = need_app_state(app);
  if (!state.ok()) co_return state.error();
  auto job = [&app] {
    // The settings lock is taken and released before the history's.
    auto limit = history_limit_count(settings_snapshot(*app_state_for_job(app)).history_limit);
    return answer_history(services_for_job(app)->history->list(limit), &history_entries_json);
  };
  co_return co_await answer_with_key(app, services.value()->history_key, std::move(job));
}

awaitable<Answer> history_add(AppHandle& app, Args args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  auto state = need_app_state(app);
  if (!state.ok()) co_return state.error();
  auto text = args.required<std::string>("text", read_text);
  if (!text.ok()) co_return text.error();
  auto job = [&app, text = std::move(text).value()] {
    Settings settings = settings_snapshot(*app_state_for_job(app));
    // Off is a successful answer of its own kind, so the page can tell it from a failed write. The
    // setting is read inside the job, so a change made while the request waited for the key still
    // counts. The limit below comes from the same snapshot.
    if (!settings.history_enabled) {
      return Answer::ok(history_add_outcome_json({HistoryAddOutcome::Kind::Off, std::nullopt}));
    }
    auto added = services_for_job(app)->history->add(text, history_limit_count(settings.history_limit),
                                                     unix_time_now());
    return answer_history(added, &history_add_outcome_json);
  };
  co_return co_await answer_with_key(app, services.value()->history_key, std::move(job));
}

awaitable<Answer> history_delete(AppHandle& app, Args args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  auto id = args.required<std::uint64_t>("id", read_u64);
  if (!id.ok()) co_return id.error();
  auto job = [&app, id = *id] { return answer_history(services_for_job(app)->history->remove(id)); };
  co_return co_await answer_with_key(app, services.value()->history_key, std::move(job));
}

awaitable<Answer> history_clear(AppHandle& app, Args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  // Removed unopened: no key needed.
  auto job = [&app] { return answer_history(services_for_job(app)->history->clear()); };
  co_return co_await answer_from_blocking(app, std::move(job));
}

}  // namespace talvio::desktop::commands
