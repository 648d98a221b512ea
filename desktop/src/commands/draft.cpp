#include "commands/draft.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "commands/dictation.hpp"
#include "commands/held_retry.hpp"
#include "commands/page_texts.hpp"
#include "commands/store_jobs.hpp"
#include "commands/wind_up.hpp"
#include "dictation/dictation.hpp"
#include "json/describe.hpp"
#include "common/command_error.hpp"
#include "common/diagnostics.hpp"
#include "platform/events.hpp"
#include "services/services.hpp"
#include "store/draft_store.hpp"
#include "store/held_texts.hpp"
#include "store/unsent_store.hpp"

namespace talvio::desktop::commands {

namespace {

Result<Draft, std::string> read_draft(const Json& value) { return read_draft_value(value); }

// One write of the texts at a time, so their order is the order they were
// judged in. Timed: the program's end waits for it only within its deadline.
std::timed_mutex saving;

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

// Texts of a page that has not read the draft yet (its read waits on the
// credential store): never written over the unread draft, held in memory
// to be joined after it. No disk, no credential store, no blocking thread:
// the end that asked for the texts is answered at once.
Answer hand_over(Services& services, std::uint64_t page, std::uint64_t arrival, Draft draft, std::uint64_t flush,
                 bool last) {
  services.held_texts->hand_over(HeldTexts::Mark{page, arrival}, std::move(draft));
  texts_not_written(page, flush, last, arrival);
  return Answer::ok(R"({"held":true})");
}

// A draft that holds texts no disk has: "held" tells the page that its
// texts are still to be written, even where they match the fields.
std::string held_draft_json(const Draft& draft) {
  std::string text = draft_json(draft);
  text.insert(text.size() - 1, R"(,"held":true)");
  return text;
}

bool is_keyring_failure(const DraftError& e) {
  return e.kind == DraftError::Kind::Crypto && e.seal.kind == SealError::Kind::KeyStore;
}

// Texts too large for any draft: no disk, key or retry would store them,
// so they are neither held nor tried again; the page keeps them in its
// fields and says so. Logged once until a write lands again (the page may
// send them with each change).
std::atomic<bool> refusal_logged{false};

void refuse_too_large(const DraftError& e, TextsWrite& in_hand, std::uint64_t flush, std::uint64_t arrival) {
  if (!refusal_logged.exchange(true)) log_could_not("write the texts of the dictation and read-aloud fields", e.message());
  in_hand.refused(flush, arrival);
}

// The same bound for texts handed over unread: held, they would be tried
// again and again by the retry of held texts, and never land.
std::optional<DraftError> too_large_for_a_draft(const Draft& draft) {
  const std::size_t size = draft_json(draft).size();
  if (size <= DRAFT_MAX_JSON_BYTES) return std::nullopt;
  return draft_too_large(size);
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
  auto unread = args.optional<bool>("unread", read_bool);
  if (!unread.ok()) co_return unread.error();
  const bool is_last = last.value().value_or(false);
  if (unread.value().value_or(false)) {
    if (auto refused = too_large_for_a_draft(draft.value())) {
      TextsWrite write(page, is_last);
      refuse_too_large(*refused, write, flush.value().value_or(0), args.arrival());
      co_return answer_of(CommandError(std::move(*refused)));
    }
    Answer held = hand_over(*services.value(), page, args.arrival(), std::move(draft).value(),
                            flush.value().value_or(0), is_last);
    // Written after the draft once it can be read, should this page end first.
    retry_held_later(app);
    co_return held;
  }
  // From here on the write is the back-end's to finish: an end waits for
  // it instead of giving up on the page.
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
    const HeldTexts::Mark mark{page, arrival};
    auto saved = services->draft->save(draft);
    if (!saved.ok() && saved.error().kind == DraftError::Kind::TooLarge) {
      refuse_too_large(saved.error(), *in_hand, flush, arrival);
      return answer_of(CommandError(saved.error()));
    }
    if (!saved.ok()) {
      // Written nowhere; a failure of the credential store leaves the draft
      // on disk as it was, which is not the page's texts either. They are
      // held in memory, for the next page and the next write.
      services->held_texts->not_written(mark, draft);
      in_hand->not_written(flush, arrival);
      retry_held_later(app);
      return answer_of(CommandError(saved.error()));
    }
    services->held_texts->written(mark);
    refusal_logged = false;
    if (answered) confirm_answered(*services, page, *answered);
    in_hand->written(flush, arrival);
    // Room for a write: what is held may go to disk now too.
    if (something_held(*services)) retry_held_soon(app);
    return answer_null();
  };
  co_return co_await answer_from_blocking(app, std::move(job));
}

namespace {

// Whether a draft file lies in either place: without one a take needs no
// data key (there is nothing to open).
bool draft_files_present(const DraftStore& store) {
  std::error_code ec;
  if (std::filesystem::symlink_status(store.path(), ec).type() != std::filesystem::file_type::not_found) return true;
  const auto spare = store.spare_path();
  if (spare.empty()) return false;
  std::error_code spare_ec;
  return std::filesystem::symlink_status(spare, spare_ec).type() != std::filesystem::file_type::not_found;
}

// One take's read, blocking. Without `may_ask` it answers only what needs
// no credential store (the data key is at hand, no draft file lies there,
// or held texts stand for the disk), and none otherwise.
std::optional<Answer> take_texts(AppHandle& app, std::uint64_t page, bool may_ask) {
  // A page loaded while the end of the one before it still waits for its
  // last write reads what that page wrote.
  wait_for_wind_up(std::chrono::seconds(30));
  // Never beside a write under way: one an end gave up waiting for still
  // lands, and this page must read it rather than write over it unread.
  std::lock_guard lock(saving);
  auto services = services_for_job(app);
  const HeldTexts& held = *services->held_texts;
  // Texts held after a failed write hold the draft on disk already: it
  // need not be read (nor the credential store asked).
  if (!held.needs_disk(page)) {
    auto over = held.over(page, std::nullopt);
    return over ? Answer::ok(held_draft_json(*over)) : answer_null();
  }
  if (!may_ask && !services->unsent_key.cached() && draft_files_present(*services->draft)) return std::nullopt;
  // Read, not deleted: the page writes the texts it shows over it, and
  // until it has, a second end of the page must still find them.
  auto taken = services->draft->read();
  if (!taken.ok()) {
    // The credential store may still answer: what was handed over waits
    // to be joined after the draft then.
    if (is_keyring_failure(taken.error()) || !held.holds_for(page)) return answer_of(CommandError(taken.error()));
    // The draft cannot be read for good; what was held can.
    nlohmann::json failure = serialize_command_error(CommandError(taken.error()));
    failure["draft"] = nlohmann::json::parse(draft_json(held.over(page, std::nullopt).value_or(Draft{})));
    return Answer::error(failure.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  auto over = held.over(page, taken.value());
  if (!over) return answer_null();
  return Answer::ok(held.holds_for(page) ? held_draft_json(*over) : draft_json(*over));
}

// Resumes once the credential store has answered about the data key of the
// texts (or the key is at hand): one ask on the credential pool for every
// take that waits, and no thread for any of them.
awaitable<void> texts_key_answered(AppHandle& app, std::shared_ptr<Services> services) {
  auto start = [&app, services](auto handler) {
    if (services->unsent_key.cached()) {
      auto home = asio::get_associated_executor(handler);
      asio::post(home, [handler = std::move(handler)]() mutable { std::move(handler)(); });
      return;
    }
    auto home = asio::get_associated_executor(handler);
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [home, held] { asio::post(home, [held]() mutable { std::move(*held)(); }); };
    if (!services->texts_key_waiters.wait(std::move(resume))) return;
    auto ask = [services] {
      try {
        // Never made here: a take only reads (the start's fetch makes it).
        (void)services->unsent_key.get(false);
      } catch (...) {
        log_could_not("fetch the data key of the texts", describe_exception(std::current_exception()));
      }
      services->texts_key_waiters.answered();
    };
    try {
      asio::post(app.runtime().credential_pool(), std::move(ask));
    } catch (...) {
      services->texts_key_waiters.answered();
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(start), asio::use_awaitable);
}

}  // namespace

awaitable<Answer> draft_take(AppHandle& app, Args args) {
  auto services = need_services(app);
  if (!services.ok()) co_return services.error();
  const std::uint64_t page = args.page();
  // First what needs no credential store, on the blocking pool.
  auto at_hand = [&app, page] { return take_texts(app, page, false); };
  auto first = co_await app.runtime().run_blocking(std::move(at_hand));
  if (!first.ok()) co_return answer_of(CommandError(TaskFailed{first.error()}));
  if (first.value()) co_return std::move(*first.value());
  // The draft needs the data key, which the credential store has not given
  // yet: the page is told that earlier texts wait, and the take waits for
  // the store's answer without a thread.
  if (app.page() == page) {
    if (auto events = app.platform().events) events->emit(kDraftWaitingEvent, "null");
  }
  // What earlier pages handed over is written after the draft as soon as
  // the store answers, whether or not this page lives to take it.
  if (unread_texts_for(*services.value(), page)) retry_held_later(app);
  co_await texts_key_answered(app, services.value());
  // Nobody is left to put the draft in front of its fields.
  if (app.page() != page) co_return answer_of(CommandError(TaskFailed{"the page that asked has ended"}));
  auto job = [&app, page] { return *take_texts(app, page, true); };
  // The key is at hand, or the store failed: then the read answers its
  // failure (or asks once more) on the credential pool.
  if (services.value()->unsent_key.cached()) co_return co_await answer_from_blocking(app, std::move(job));
  auto answered = co_await app.runtime().run_on_credentials(std::move(job));
  if (!answered.ok()) co_return answer_of(CommandError(TaskFailed{answered.error()}));
  co_return std::move(answered).value();
}

bool write_held_texts(AppHandle& app) {
  auto services = app.services();
  if (!services) return false;
  // Never waits behind a write or a take under way (one may wait on a
  // frozen credential store): it is tried again later.
  std::unique_lock lock(saving, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  auto writable = services->held_texts->writable();
  if (!writable) return false;
  if (!services->draft->save(writable->draft).ok()) return false;
  services->held_texts->written(writable->at);
  log_line("wrote the texts that were held in memory");
  return true;
}

namespace {

// The newest hand-over whose texts, joined after the draft, were larger than
// a draft can hold: no retry can write them, so none is made until another
// hand-over comes (a later page's take still gets them, and its page says
// they are too large once it writes; the end names them while held).
std::mutex too_large_mutex;
std::optional<HeldTexts::Mark> too_large_joined;

bool joined_refused(const HeldTexts& held, std::uint64_t page) {
  std::lock_guard lock(too_large_mutex);
  return too_large_joined && held.newest_for(page) == too_large_joined;
}

// Reads the draft and writes it with the texts held for `page` joined after
// it (the take's rule), the lock held. Whether nothing is left to write.
bool write_joined_locked(Services& services, std::uint64_t page) {
  HeldTexts& held = *services.held_texts;
  std::optional<Draft> disk;
  if (held.needs_disk(page)) {
    auto read = services.draft->read();
    if (read.ok()) {
      disk = std::move(read).value();
    } else if (is_keyring_failure(read.error())) {
      return false;
    }
    // Any other failure: the draft can never be read (it was set aside, or
    // stays where the next save moves it aside); what was held is written.
  }
  auto joined = held.joined_for(page, disk);
  if (!joined) return true;
  if (joined->draft) {
    auto saved = services.draft->save(*joined->draft);
    if (!saved.ok() && saved.error().kind == DraftError::Kind::TooLarge) {
      log_could_not("write the texts handed over before the draft was read, after it", saved.error().message());
      std::lock_guard lock(too_large_mutex);
      too_large_joined = joined->at;
      return true;
    }
    if (!saved.ok()) {
      log_could_not("write the texts handed over before the draft was read", saved.error().message());
      return false;
    }
  }
  held.written(joined->at);
  log_line("wrote the texts handed over before the draft was read, after it");
  return true;
}

}  // namespace

bool write_unread_texts(AppHandle& app, std::uint64_t page) {
  auto services = app.services();
  if (!services || !unread_texts_for(*services, page)) return true;
  // As write_held_texts: never behind a write or a take under way.
  std::unique_lock lock(saving, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (!services->unsent_key.cached()) return false;
  return write_joined_locked(*services, page);
}

bool write_unread_texts_by(AppHandle& app, std::chrono::steady_clock::time_point deadline) {
  auto services = app.services();
  const std::uint64_t everything = std::numeric_limits<std::uint64_t>::max();
  if (!services || !unread_texts_for(*services, everything)) return true;
  // The data key within the deadline (the end bounded every wait for it);
  // made when the store holds none, as any write of the texts would: the
  // draft it cannot open is then set aside, and the texts written alone.
  if (!services->unsent_key.cached()) {
    log_line("waiting for the credential store to write the texts handed over before the draft was read");
  }
  if (!services->unsent_key.get_within(true, deadline).ok()) return false;
  std::unique_lock lock(saving, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return false;
  return write_joined_locked(*services, everything);
}

bool unread_texts_for(const Services& services, std::uint64_t page) {
  const HeldTexts& held = *services.held_texts;
  return held.holds_unread() && held.holds_for(page) && !joined_refused(held, page);
}

bool unread_texts_too_large(const Services& services) {
  return joined_refused(*services.held_texts, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace talvio::desktop::commands
