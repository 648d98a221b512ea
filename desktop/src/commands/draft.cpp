#include "commands/draft.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "commands/dictation.hpp"
#include "commands/page_texts.hpp"
#include "commands/store_jobs.hpp"
#include "commands/wind_up.hpp"
#include "dictation/dictation.hpp"
#include "json/describe.hpp"
#include "lib/diagnostics.hpp"
#include "services/services.hpp"
#include "store/draft_store.hpp"
#include "store/unsent_store.hpp"

namespace talvio::desktop::commands {

namespace {

Result<Draft, std::string> read_draft(const Json& value) { return read_draft_value(value); }

// One write of the texts at a time, so their order is the order they were
// judged in.
std::mutex saving;

Result<std::vector<SendSource>, std::string> read_sources(const Json& value) {
  if (!value.is_array()) return err(json::invalid_type_text(value, "a sequence"));
  std::vector<SendSource> sources;
  for (const auto& item : value) {
    auto source = read_send_source(item);
    if (!source.ok()) return err(std::move(source).error());
    sources.push_back(std::move(source).value());
  }
  return sources;
}

// The draft that holds their texts is on disk: the transcribed recordings
// it names are safe to let go (a kept one's file is removed).
void confirm_answered(Services& services, std::uint64_t page, const std::vector<SendSource>& answered) {
  for (const auto& source : answered) {
    if (const auto* pending = std::get_if<SendSource::Pending>(&source.value)) {
      services.dictation->confirm_answered(pending->id, page);
      continue;
    }
    const std::string& id = std::get<SendSource::Unsent>(source.value).id;
    if (auto held = services.dictation->held_listed_as(id)) {
      services.dictation->confirm_answered(*held, page);
      continue;
    }
    if (!services.dictation->confirm_unsent(id, page)) continue;
    auto removed = services.unsent->remove(id);
    if (!removed.ok() && removed.error().kind != UnsentError::Kind::NoRecording) {
      log_could_not("remove the sent recording " + id, removed.error().message());
    }
  }
}

}  // namespace

awaitable<Answer> draft_save(AppHandle& app, Args args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  const std::uint64_t page = args.page();
  // An ended page's write is taken only until its end is over: later, the
  // next page may have read the draft and written its own.
  if (!texts_taken_from(app, page)) co_return answer_of(CommandError(TaskFailed{"the page that asked has ended"}));
  auto draft = args.required<Draft>("draft", read_draft);
  if (!draft.ok()) co_return draft.error();
  auto answered = args.optional<std::vector<SendSource>>("answered", read_sources);
  if (!answered.ok()) co_return answered.error();
  auto flush = args.optional<std::uint64_t>("flush", read_u64);
  if (!flush.ok()) co_return flush.error();
  auto last = args.optional<bool>("final", read_bool);
  if (!last.ok()) co_return last.error();
  // From here on the write is the back-end's to finish: an end waits for
  // it instead of giving up on the page.
  const bool is_last = last.value().value_or(false);
  auto job = [&app, page, in_hand = std::make_shared<TextsWrite>(page, is_last), arrival = args.arrival(),
              draft = std::move(draft).value(),
              answered = std::move(answered).value(), flush = flush.value().value_or(0),
              last = is_last] {
    auto services = services_for_job(app);
    std::lock_guard lock(saving);
    // Judged again under the lock: the page's end may have closed its
    // writes while this one waited, and the next page may have written.
    if (!texts_taken_from(app, page)) return answer_of(CommandError(TaskFailed{"the page that asked has ended"}));
    // The write a page makes as it unloads holds its latest texts: a write
    // it made before that one and that comes to the disk after is not put
    // over it (one made after, when the unload did not happen, is).
    if (!last && written_over_by_last(page, arrival)) {
      return answer_of(CommandError(TaskFailed{"the page wrote newer texts"}));
    }
    auto saved = services->draft->save(draft);
    if (!saved.ok()) {
      // Written nowhere; a failure of the credential store leaves the draft
      // on disk as it was, which is not the page's texts either.
      in_hand->not_written(flush, arrival);
      return answer_of(CommandError(saved.error()));
    }
    if (answered) confirm_answered(*services, page, *answered);
    in_hand->written(flush, arrival);
    return answer_null();
  };
  co_return co_await answer_from_blocking(app, std::move(job));
}

awaitable<Answer> draft_take(AppHandle& app, Args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  auto job = [&app] {
    // A page loaded while the end of the one before it still waits for its
    // last write reads what that page wrote.
    wait_for_wind_up(std::chrono::seconds(30));
    // Never beside a write under way: one an end gave up waiting for still
    // lands, and this page must read it rather than write over it unread.
    std::lock_guard lock(saving);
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
