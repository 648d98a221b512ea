#include "commands/draft.hpp"

#include "commands/store_jobs.hpp"
#include "store/draft_store.hpp"

namespace talvio::desktop::commands {

namespace {

Result<Draft, std::string> read_draft(const Json& value) { return read_draft_value(value); }

}  // namespace

awaitable<Answer> draft_save(AppHandle& app, Args args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  auto draft = args.required<Draft>("draft", read_draft);
  if (!draft.ok()) co_return draft.error();
  auto job = [&app, draft = std::move(draft).value()] {
    auto saved = services_for_job(app)->draft->save(draft);
    if (!saved.ok()) return answer_of(CommandError(saved.error()));
    return answer_null();
  };
  co_return co_await answer_from_blocking(app, std::move(job));
}

awaitable<Answer> draft_take(AppHandle& app, Args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  auto job = [&app] {
    // Read, not deleted: the page writes the texts it shows over it, and
    // until it has, a second end of the page must still find them.
    auto taken = services_for_job(app)->draft->read();
    if (!taken.ok()) return answer_of(CommandError(taken.error()));
    if (!taken.value()) return answer_null();
    return Answer::ok(draft_json(*taken.value()));
  };
  co_return co_await answer_from_blocking(app, std::move(job));
}

}  // namespace talvio::desktop::commands
