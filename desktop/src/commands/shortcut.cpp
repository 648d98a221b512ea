#include "commands/shortcut.hpp"

#include <optional>
#include <string>

#include "app/app_info.hpp"
#include "app/shortcut.hpp"
#include "state/app_state.hpp"

namespace talvio::desktop::commands {

namespace {

// Runs on the blocking pool: registers the new shortcut, stores the choice,
// and when storing fails puts the old shortcut back.
Answer shortcut_set_blocking(AppHandle& app, const std::string& old_text, const std::string& new_text,
                             const std::optional<std::string>& to_store) {
  auto state = app.app_state();
  if (!state) return need_app_state(app).error();
  auto changed = change_shortcut(app, old_text, new_text);
  if (!changed.ok()) return answer_of(CommandError(changed.error()));
  auto stored = store_shortcut_setting(*state, to_store);
  if (!stored.ok()) {
    unregister_shortcut(app, new_text);
    state->set_shortcut_registered(register_shortcut(app, old_text).ok());
    return answer_of(CommandError(stored.error()));
  }
  state->set_shortcut_registered(true);
  return Answer::ok(build_app_info(*state));
}

}  // namespace

awaitable<Answer> shortcut_set(AppHandle& app, Args args) {
  auto state = need_app_state(app);
  if (!state.ok()) co_return state.error();
  auto accelerator = args.optional<std::string>("accelerator", read_text);
  if (!accelerator.ok()) co_return accelerator.error();

  const std::string new_text = accelerator->value_or(std::string(DEFAULT_SHORTCUT));
  const std::string old_text = effective_shortcut(settings_snapshot(**state));
  auto valid = validate_shortcut(new_text);
  if (!valid.ok()) co_return answer_of(CommandError(valid.error()));
  // The default is stored as "no value", however it was spelled.
  std::optional<std::string> to_store;
  if (!same_shortcut(new_text, DEFAULT_SHORTCUT)) to_store = new_text;

  // The job is a named value: g++ 12 mishandles a lambda temporary inside
  // a co_await expression (its captures are destroyed twice).
  auto job = [&app, old_text, new_text, to_store] {
    return shortcut_set_blocking(app, old_text, new_text, to_store);
  };
  auto answer = co_await app.runtime().run_blocking(std::move(job));
  if (!answer.ok()) {
    Answer failed = answer_of(CommandError(TaskFailed{answer.error()}));
    co_return failed;
  }
  Answer done = std::move(answer).value();
  co_return done;
}

}  // namespace talvio::desktop::commands
