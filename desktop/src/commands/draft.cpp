#include "commands/draft.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "commands/dictation.hpp"
#include "commands/held_retry.hpp"
#include "commands/awaiting.hpp"
#include "commands/store_jobs.hpp"
#include "common/command_error.hpp"
#include "common/diagnostics.hpp"
#include "dictation/dictation.hpp"
#include "json/describe.hpp"
#include "platform/events.hpp"
#include "services/services.hpp"
#include "store/draft_store.hpp"
#include "store/key_wait.hpp"
#include "store/unsent_store.hpp"

namespace talvio::desktop::commands {

namespace {

Result<Draft, std::string> read_draft(const Json& value) { return read_draft_value(value); }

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

Answer page_has_ended() { return answer_of(CommandError(TaskFailed{"the page that asked has ended"})); }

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

void ask_retry(AppHandle& app, TextsKeeper::Retry retry, const Services& services) {
  if (retry == TextsKeeper::Retry::Later) retry_held_later(app);
  if (retry == TextsKeeper::Retry::Soon && something_held(services)) retry_held_soon(app);
}

// The writes' turn, awaited without a thread; taken at once, without a
// hop, when it is free.
awaitable<TextsKeeper::Turn> turn_of(TextsKeeper& texts) {
  if (TextsKeeper::Turn free = texts.try_turn()) co_return free;
  auto wait = [&texts](const std::function<void()>& resume) {
    texts.when_turn(resume);
    return false;
  };
  co_await resumed_when(std::move(wait));
  co_return texts.adopt_turn();
}

// A held write's way on, in the back-end: it waits for the data key
// without a thread (at the program's end no longer than its deadline), then
// takes the turn and writes the newest texts held, or ends with them held
// for the retry.
awaitable<void> finish_held_write(AppHandle& app, std::shared_ptr<Services> services,
                                  std::shared_ptr<TextsKeeper::InHand> in_hand, TextsKeeper::Save save) {
  TextsKeeper& texts = services->texts(app);
  std::optional<SealError> failure = co_await key_answered(texts.key(), true);
  if (texts.key_at_hand()) failure.reset();
  TextsKeeper::Turn turn = co_await turn_of(texts);
  // Nothing of the program's is touched once the write has landed: the
  // program's end may be over from then on.
  auto job = [&app, &texts, services, turn = std::move(turn), in_hand, save = std::move(save), failure]() mutable {
    auto retry = [&app, &services](TextsKeeper::Retry asked) { ask_retry(app, asked, *services); };
    try {
      texts.finish_held(turn, *in_hand, save, failure, retry);
    } catch (...) {
      // Ended abnormally before it landed: what it held stays held.
      retry_held_later(app);
      throw;
    }
    turn.release();
  };
  (void)co_await app.runtime().run_blocking(std::move(job));
}

// The page's answer for a write whose key did not come in time: its texts
// held, the write gone on in the back-end.
Answer held_for_key(AppHandle& app, const std::shared_ptr<Services>& services, TextsKeeper& texts,
                    std::shared_ptr<TextsKeeper::InHand> in_hand, TextsKeeper::Save save,
                    std::optional<std::vector<SendSource>> answered) {
  std::function<void()> on_disk;
  if (answered && !answered->empty()) {
    // Not the services' own pointer: the keeper it goes to is theirs.
    on_disk = [&services = *services, page = save.page, sources = std::move(*answered)] {
      confirm_answered(services, page, sources);
    };
  }
  auto held = texts.hold_for_key(*in_hand, save, std::move(on_disk));
  if (held.answer.kind != Answer::Kind::Ok) return held.answer;
  try {
    app.runtime().spawn(finish_held_write(app, services, std::move(in_hand), std::move(save)));
  } catch (...) {
    // Nothing goes on with the write: its texts stay held for the retry.
    log_could_not("go on with the write of the texts", describe_exception(std::current_exception()));
    retry_held_later(app);
  }
  return held.answer;
}

}  // namespace

Answer draft_changed(AppHandle& app, const Args& args) {
  auto services = app.services();
  if (services) services->texts(app).changed(args.page(), args.arrival());
  return answer_null();
}

awaitable<Answer> draft_save(AppHandle& app, Args args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  TextsKeeper& texts = services.value()->texts(app);
  const std::uint64_t page = args.page();
  // An ended page's write is taken only until its end is over: later, the
  // next page may have read the draft and written its own.
  if (!texts.taken_from(page)) co_return page_has_ended();
  auto draft = args.required<Draft>("draft", read_draft);
  if (!draft.ok()) co_return draft.error();
  auto answered = args.optional<std::vector<SendSource>>("answered", read_sources);
  if (!answered.ok()) co_return answered.error();
  auto flush = args.optional<std::uint64_t>("flush", read_u64);
  if (!flush.ok()) co_return flush.error();
  auto last = args.optional<bool>("final", read_bool);
  if (!last.ok()) co_return last.error();
  auto unread = args.optional<bool>("unread", read_bool);
  if (!unread.ok()) co_return unread.error();
  TextsKeeper::Save save{page, args.arrival(), std::move(draft).value(), flush.value().value_or(0),
                         last.value().value_or(false)};
  if (unread.value().value_or(false)) {
    auto held = texts.hand_over(save);
    ask_retry(app, held.retry, *services.value());
    co_return held.answer;
  }
  // From here on the write is the back-end's to finish: an end waits for
  // it instead of giving up on the page.
  const bool confirms = answered.value() && !answered.value()->empty();
  auto in_hand = texts.take_in_hand(page, save.arrival, save.last, confirms, services.value());
  // Judged again now that it is in hand: an end over by now has not
  // waited for it.
  if (!texts.taken_from(page)) co_return page_has_ended();
  // The data key first, without the turn: a credential store that does
  // not answer then holds neither a thread nor the other writes. Nor the
  // page: a store that has not answered within a moment of being asked
  // has the texts held and the page answered at once, so that its next
  // write is not held back and a page that dies meanwhile loses nothing the
  // back-end has not got; the write goes on in the back-end, in hand,
  // until the store answers.
  const bool needs_key = TextsKeeper::needs_key(save.draft);
  std::optional<SealError> failure;
  if (needs_key && !texts.key_at_hand()) {
    const auto since = texts.key().asking_since().value_or(DataKey::Clock::now());
    auto in_time = co_await key_answered_by(texts.key(), true, since + TextsKeeper::kKeyGrace);
    if (!in_time) co_return held_for_key(app, services.value(), texts, std::move(in_hand), std::move(save),
                                         std::move(answered).value());
    failure = std::move(*in_time);
  }
  TextsKeeper::Turn turn = co_await turn_of(texts);
  if (failure && failure->kind == SealError::Kind::KeyStore && !texts.key_at_hand()) {
    auto saved = texts.save_failed(turn, *in_hand, save, *failure);
    turn.release();
    ask_retry(app, saved.retry, *services.value());
    co_return saved.answer;
  }
  auto job = [&app, &texts, services = services.value(), turn = std::move(turn), in_hand, save = std::move(save),
              answered = std::move(answered).value(), failure]() mutable {
    auto landed = [&] {
      if (answered) confirm_answered(*services, save.page, *answered);
    };
    // The store answered without a key it could give (one of the wrong
    // length): that answer is what the seal gets, without asking again.
    std::optional<DataKey::Scope> given;
    if (failure) given.emplace(texts.key(), failure);
    auto saved = texts.save(turn, *in_hand, save, landed);
    // Let go here, not with the job: the pool may drop the job only after
    // its answer has reached the caller, and the next write waits for it.
    turn.release();
    ask_retry(app, saved.retry, *services);
    return saved.answer;
  };
  co_return co_await answer_from_blocking(app, std::move(job));
}

awaitable<Answer> draft_take(AppHandle& app, Args args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  TextsKeeper& texts = services.value()->texts(app);
  const std::uint64_t page = args.page();
  co_await wind_ups_over(services.value(), std::chrono::seconds(30));
  // Told once that earlier texts wait for the credential store.
  bool told = false;
  auto tell_waiting = [&app, page, &told] {
    if (told || app.page() != page) return;
    told = true;
    if (auto events = app.platform().events) events->emit(kDraftWaitingEvent, "null");
  };
  // What pages before it still have in hand is the draft this page reads.
  auto earlier = [&texts, page, &tell_waiting](const std::function<void()>& resume) {
    if (texts.when_earlier_writes_done(page, resume)) return true;
    if (!texts.key_at_hand()) tell_waiting();
    return false;
  };
  co_await resumed_when(std::move(earlier));
  // First what needs no credential store, on the blocking pool.
  {
    TextsKeeper::Turn turn = co_await turn_of(texts);
    auto at_hand = [&texts, page, turn = std::move(turn)]() mutable {
      auto taken = texts.take(turn, page, TextsKeeper::Ask::AtHandOnly);
      turn.release();
      return taken;
    };
    auto first = co_await app.runtime().run_blocking(std::move(at_hand));
    if (!first.ok()) co_return answer_of(CommandError(TaskFailed{first.error()}));
    if (first.value()) co_return std::move(*first.value());
  }
  // The draft needs the data key, which the credential store has not given
  // yet: the page is told that earlier texts wait, and the take waits for
  // the store's answer without a thread.
  tell_waiting();
  // What earlier pages handed over is written after the draft as soon as
  // the store answers, whether or not this page lives to take it.
  if (texts.unread_for(page)) retry_held_later(app);
  const std::optional<SealError> failure = co_await key_answered(texts.key(), false);
  // Nobody is left to put the draft in front of its fields.
  if (app.page() != page) co_return page_has_ended();
  TextsKeeper::Turn turn = co_await turn_of(texts);
  // With the key, or with the ask's failure as what the read gets: the
  // store is not asked again.
  auto job = [&texts, page, failure, turn = std::move(turn)]() mutable {
    std::optional<DataKey::Scope> answered;
    if (failure) answered.emplace(texts.key(), failure);
    auto taken = *texts.take(turn, page, TextsKeeper::Ask::MayAsk, failure);
    turn.release();
    return taken;
  };
  co_return co_await answer_from_blocking(app, std::move(job));
}

}  // namespace talvio::desktop::commands
