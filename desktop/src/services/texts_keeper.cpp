#include "services/texts_keeper.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/command_error.hpp"
#include "common/diagnostics.hpp"
#include "runtime/runtime.hpp"
#include "text/unicode.hpp"

namespace talvio::desktop {

namespace {

constexpr std::uint64_t kEveryPage = std::numeric_limits<std::uint64_t>::max();

Answer failed_with(CommandError error) { return Answer::error(command_error_json(error)); }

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

std::optional<DraftError> too_large_for_a_draft(const Draft& draft) {
  const std::size_t size = draft_json(draft).size();
  if (size <= DRAFT_MAX_JSON_BYTES) return std::nullopt;
  return draft_too_large(size);
}

}  // namespace

TextsKeeper::TextsKeeper(std::shared_ptr<DraftStore> draft, const DataKey& key, std::shared_ptr<HeldTexts> held,
                         Outside outside)
    : draft_(std::move(draft)), key_(key), held_(std::move(held)), outside_(std::move(outside)) {}

// ---- The writes' turn.

TextsKeeper::Turn& TextsKeeper::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    keeper_ = other.keeper_;
    other.keeper_ = nullptr;
  }
  return *this;
}

void TextsKeeper::Turn::release() {
  if (!keeper_) return;
  TextsKeeper* keeper = keeper_;
  keeper_ = nullptr;
  keeper->release_turn();
}

TextsKeeper::Turn TextsKeeper::try_turn() {
  std::lock_guard lock(turn_mutex_);
  if (turn_taken_) return Turn();
  turn_taken_ = true;
  return Turn(this);
}

TextsKeeper::Turn TextsKeeper::turn_by(Clock::time_point deadline) {
  std::unique_lock lock(turn_mutex_);
  if (!turn_free_.wait_until(lock, deadline, [this] { return !turn_taken_; })) return Turn();
  turn_taken_ = true;
  return Turn(this);
}

void TextsKeeper::when_turn(Resume resume) {
  {
    std::lock_guard lock(turn_mutex_);
    if (turn_taken_) {
      turn_waiters_.push_back(std::move(resume));
      return;
    }
    turn_taken_ = true;
  }
  resume();
}

void TextsKeeper::release_turn() {
  Resume next;
  {
    std::lock_guard lock(turn_mutex_);
    if (turn_waiters_.empty()) {
      turn_taken_ = false;
    } else {
      // Handed on as it is let go: nobody can take it in between.
      next = std::move(turn_waiters_.front());
      turn_waiters_.pop_front();
    }
  }
  if (next) {
    next();
  } else {
    turn_free_.notify_all();
  }
}

// ---- The data key.

bool TextsKeeper::needs_key(const Draft& draft) {
  if (text::is_blank(draft.dictation) && text::is_blank(draft.speech)) return false;
  return !too_large_for_a_draft(draft);
}

// ---- The page's writes.

std::shared_ptr<TextsKeeper::InHand> TextsKeeper::take_in_hand(std::uint64_t page, std::uint64_t arrival, bool last,
                                                               bool confirms, std::shared_ptr<const void> owner) {
  std::shared_ptr<InHand> hand(new InHand(*this, std::move(owner), page, arrival, last, confirms));
  std::lock_guard lock(mutex_);
  try {
    hands_.push_back(hand.get());
  } catch (...) {
    hand->ended_ = true;  // never counted, never uncounted
    throw;
  }
  return hand;
}

TextsKeeper::InHand::~InHand() {
  bool was = false;
  {
    std::lock_guard lock(keeper_.mutex_);
    was = keeper_.end_in_hand_locked(*this);
  }
  if (!was) return;
  try {
    keeper_.wake();
    // Dropped unsaid: it carried nothing.
    keeper_.settle_pending_loss(page_);
  } catch (...) {
  }
}

bool TextsKeeper::end_in_hand_locked(InHand& in_hand) {
  if (in_hand.ended_) return false;
  in_hand.ended_ = true;
  std::erase(hands_, &in_hand);
  return true;
}

bool TextsKeeper::in_hand_of_locked(std::uint64_t page, bool last_only) const {
  return std::any_of(hands_.begin(), hands_.end(),
                     [&](const InHand* h) { return h->page_ == page && (!last_only || h->last_); });
}

bool TextsKeeper::earlier_in_hand_locked(std::uint64_t page) const {
  // One whose texts are held stands in memory already: the take reads them there.
  return std::any_of(hands_.begin(), hands_.end(), [&](const InHand* h) { return h->page_ < page && !h->held_; });
}

bool TextsKeeper::taken_from(std::uint64_t page) const {
  return !outside_.still_taken || outside_.still_taken(page);
}

void TextsKeeper::wake() {
  std::function<void()> notify;
  std::vector<Resume> ready;
  {
    std::lock_guard lock(mutex_);
    notify = callback_;
    for (auto it = earlier_waiters_.begin(); it != earlier_waiters_.end();) {
      if (earlier_in_hand_locked(it->first)) {
        ++it;
        continue;
      }
      ready.push_back(std::move(it->second));
      it = earlier_waiters_.erase(it);
    }
  }
  changed_.notify_all();
  if (notify) notify();
  for (auto& resume : ready) resume();
}

void TextsKeeper::landed(InHand& in_hand, std::uint64_t flush, bool written, bool carried) {
  const std::uint64_t page = in_hand.page_;
  const std::uint64_t arrival = in_hand.arrival_;
  const bool last = in_hand.last_;
  {
    std::lock_guard lock(mutex_);
    if (carried) {
      // It carries every change that came in before it.
      auto found = changes_.find(page);
      if (found != changes_.end() && found->second < arrival) changes_.erase(found);
    }
    end_in_hand_locked(in_hand);
    if (flush > answered_request_) answered_request_ = flush;
    latest_landing_ = outside_.now ? outside_.now() : Clock::now();
    if (last) came_.insert(page);
    // A last write may come before the page's end is known (the page writes
    // it as the unload begins, before the navigation starts). A failed one
    // does not count: an earlier write that lands after it is still better
    // than none.
    if (last && written) {
      auto& at = arrived_[page];
      at = std::max(at, arrival);
    }
    if (last && !written) last_failed_.insert(page);
  }
  wake();
  settle_pending_loss(page);
}

TextsKeeper::Saved TextsKeeper::save(const Turn&, InHand& in_hand, const Save& save,
                                     const std::function<void()>& on_disk) {
  // The write a page makes as it unloads holds its latest texts: a write it
  // made before that one and that comes to the disk after is not put over
  // it (one made after, when the unload did not happen, is).
  {
    std::lock_guard lock(mutex_);
    const auto found = arrived_.find(save.page);
    if (!save.last && found != arrived_.end() && found->second > save.arrival) {
      return {failed_with(CommandError(TaskFailed{"the page wrote newer texts"}))};
    }
  }
  const HeldTexts::Mark mark{save.page, save.arrival};
  auto saved = draft_->save(save.draft);
  if (!saved.ok() && saved.error().kind == DraftError::Kind::TooLarge) {
    refuse_too_large(saved.error(), in_hand, save.flush, save.arrival);
    return {failed_with(CommandError(saved.error()))};
  }
  if (!saved.ok()) {
    // Written nowhere; a failure of the credential store leaves the draft
    // on disk as it was, which is not the page's texts either. They are
    // held in memory, for the next page and the next write.
    held_->not_written(mark, save.draft);
    landed(in_hand, save.flush, false);
    return {failed_with(CommandError(saved.error())), Retry::Later};
  }
  {
    std::lock_guard lock(mutex_);
    refusal_logged_ = false;
  }
  if (on_disk) on_disk();
  texts_on_disk(mark);
  landed(in_hand, save.flush, true);
  // Room for a write: what is held may go to disk now too.
  return {Answer::ok("null"), Retry::Soon};
}

TextsKeeper::Saved TextsKeeper::save_failed(const Turn&, InHand& in_hand, const Save& save,
                                            const SealError& failure) {
  held_->not_written(HeldTexts::Mark{save.page, save.arrival}, save.draft);
  landed(in_hand, save.flush, false);
  return {failed_with(CommandError(DraftError::crypto(failure))), Retry::Later};
}

TextsKeeper::Saved TextsKeeper::hold_for_key(InHand& in_hand, const Save& save, std::function<void()> on_disk) {
  const HeldTexts::Mark mark{save.page, save.arrival};
  {
    std::lock_guard lock(mutex_);
    // As a write that reaches the disk: never in place of the page's last
    // texts, which landed already.
    const auto found = arrived_.find(save.page);
    if (!save.last && found != arrived_.end() && found->second > save.arrival) {
      return {failed_with(CommandError(TaskFailed{"the page wrote newer texts"}))};
    }
    // Room first: a failed allocation holds nothing and says so.
    if (on_disk) on_disk_later_.reserve(on_disk_later_.size() + 1);
  }
  held_->not_written(mark, save.draft);
  {
    std::lock_guard lock(mutex_);
    if (on_disk) on_disk_later_.emplace_back(mark, std::move(on_disk));
    in_hand.held_ = true;
  }
  // A take of a later page need not wait for it any more.
  wake();
  return {Answer::ok(R"({"held":true})"), Retry::None};
}

void TextsKeeper::finish_held(const Turn&, InHand& in_hand, const Save& save, const std::optional<SealError>& failure,
                              const std::function<void(Retry)>& retry) {
  bool written = false;
  if (!failure) {
    // The newest texts held: this write's, or a later one's that holds them
    // (another held write, or a failed one); none once a write landed since.
    if (auto writable = held_->writable()) {
      auto saved = draft_->save(writable->draft);
      if (saved.ok()) {
        texts_on_disk(writable->at);
        log_line("wrote the texts that were held in memory");
      } else {
        log_could_not("write the texts that were held in memory", saved.error().message());
      }
    }
    // Still held: handed over after them, to be joined after the draft, or
    // a write that failed.
    written = !held_->holds_texts();
  }
  if (retry) retry(written ? Retry::Soon : Retry::Later);
  landed(in_hand, save.flush, written);
}

void TextsKeeper::texts_on_disk(HeldTexts::Mark at) {
  held_->written(at);
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    for (auto it = on_disk_later_.begin(); it != on_disk_later_.end();) {
      const HeldTexts::Mark& m = it->first;
      const bool covered = m.page != at.page ? m.page < at.page : m.arrival <= at.arrival;
      if (!covered) {
        ++it;
        continue;
      }
      ready.push_back(std::move(it->second));
      it = on_disk_later_.erase(it);
    }
  }
  for (auto& callback : ready) {
    try {
      callback();
    } catch (...) {
      log_could_not("let go of the recordings whose texts were written", describe_exception(std::current_exception()));
    }
  }
}

TextsKeeper::Saved TextsKeeper::hand_over(const Save& save) {
  auto in_hand = take_in_hand(save.page, save.arrival, save.last);
  if (auto refused = too_large_for_a_draft(save.draft)) {
    refuse_too_large(*refused, *in_hand, save.flush, save.arrival);
    return {failed_with(CommandError(std::move(*refused)))};
  }
  held_->hand_over(HeldTexts::Mark{save.page, save.arrival}, save.draft);
  landed(*in_hand, save.flush, false);
  // Written after the draft once it can be read, should this page end first.
  return {Answer::ok(R"({"held":true})"), Retry::Later};
}

void TextsKeeper::refuse_too_large(const DraftError& e, InHand& in_hand, std::uint64_t flush, std::uint64_t) {
  // No disk, key or retry would store them: neither held nor tried again;
  // the page keeps them in its fields and says so. Logged once until a
  // write lands again (the page may send them with each change).
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = !refusal_logged_;
    refusal_logged_ = true;
  }
  if (first) log_could_not("write the texts of the dictation and read-aloud fields", e.message());
  landed(in_hand, flush, false, false);
}

bool TextsKeeper::refusal_logged() const {
  std::lock_guard lock(mutex_);
  return refusal_logged_;
}

// ---- The take.

bool TextsKeeper::draft_files_present() const {
  std::error_code ec;
  if (std::filesystem::symlink_status(draft_->path(), ec).type() != std::filesystem::file_type::not_found) {
    return true;
  }
  const auto spare = draft_->spare_path();
  if (spare.empty()) return false;
  std::error_code spare_ec;
  return std::filesystem::symlink_status(spare, spare_ec).type() != std::filesystem::file_type::not_found;
}

std::optional<Answer> TextsKeeper::take(const Turn&, std::uint64_t page, Ask ask,
                                        const std::optional<SealError>& failure) {
  const HeldTexts& held = *held_;
  // Texts held after a failed write hold the draft on disk already: it
  // need not be read (nor the credential store asked).
  if (!held.needs_disk(page)) {
    auto over = held.over(page, std::nullopt);
    return over ? Answer::ok(held_draft_json(*over)) : Answer::ok("null");
  }
  // Without a file there is nothing to open, and no key to wait for.
  const bool needs_key = !key_.cached() && draft_files_present();
  if (needs_key && ask == Ask::AtHandOnly) return std::nullopt;
  // The store's ask failed for everyone who waited on it: answered as the
  // read would, without asking again at once.
  if (needs_key && failure && failure->kind == SealError::Kind::KeyStore) {
    return failed_with(CommandError(DraftError::crypto(*failure)));
  }
  // Read, not deleted: the page writes the texts it shows over it, and
  // until it has, a second end of the page must still find them.
  auto taken = draft_->read();
  if (!taken.ok()) {
    // The credential store may still answer: what was handed over waits
    // to be joined after the draft then.
    if (is_keyring_failure(taken.error()) || !held.holds_for(page)) return failed_with(CommandError(taken.error()));
    // The draft cannot be read for good; what was held can.
    nlohmann::json body = serialize_command_error(CommandError(taken.error()));
    body["draft"] = nlohmann::json::parse(draft_json(held.over(page, std::nullopt).value_or(Draft{})));
    return Answer::error(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  auto over = held.over(page, taken.value());
  if (!over) return Answer::ok("null");
  return Answer::ok(held.holds_for(page) ? held_draft_json(*over) : draft_json(*over));
}

bool TextsKeeper::when_earlier_writes_done(std::uint64_t page, Resume resume) {
  std::lock_guard lock(mutex_);
  if (!earlier_in_hand_locked(page)) return true;
  earlier_waiters_.emplace_back(page, std::move(resume));
  return false;
}

// ---- Held and unread texts.

bool TextsKeeper::write_held() {
  // Never waits behind a write or a take under way (one may wait on a
  // frozen credential store): it is tried again later.
  Turn turn = try_turn();
  if (!turn || write_in_hand()) return false;
  auto writable = held_->writable();
  if (!writable) return false;
  if (!draft_->save(writable->draft).ok()) return false;
  texts_on_disk(writable->at);
  log_line("wrote the texts that were held in memory");
  return true;
}

bool TextsKeeper::joined_refused_locked(std::uint64_t page) const {
  return too_large_joined_ && held_->newest_for(page) == too_large_joined_;
}

bool TextsKeeper::unread_for(std::uint64_t page) const {
  if (!held_->holds_unread() || !held_->holds_for(page)) return false;
  std::lock_guard lock(mutex_);
  return !joined_refused_locked(page);
}

bool TextsKeeper::unread_too_large() const {
  std::lock_guard lock(mutex_);
  return joined_refused_locked(kEveryPage);
}

// Reads the draft and writes it with the texts held for `page` joined after
// it (the take's rule), the turn held. Whether nothing is left to write.
bool TextsKeeper::write_joined(std::uint64_t page) {
  std::optional<Draft> disk;
  if (held_->needs_disk(page)) {
    auto read = draft_->read();
    if (read.ok()) {
      disk = std::move(read).value();
    } else if (is_keyring_failure(read.error())) {
      return false;
    }
    // Any other failure: the draft can never be read (it was set aside, or
    // stays where the next save moves it aside); what was held is written.
  }
  auto joined = held_->joined_for(page, disk);
  if (!joined) return true;
  if (joined->draft) {
    auto saved = draft_->save(*joined->draft);
    if (!saved.ok() && saved.error().kind == DraftError::Kind::TooLarge) {
      log_could_not("write the texts handed over before the draft was read, after it", saved.error().message());
      std::lock_guard lock(mutex_);
      too_large_joined_ = joined->at;
      return true;
    }
    if (!saved.ok()) {
      log_could_not("write the texts handed over before the draft was read", saved.error().message());
      return false;
    }
  }
  texts_on_disk(joined->at);
  log_line("wrote the texts handed over before the draft was read, after it");
  return true;
}

bool TextsKeeper::write_unread(std::uint64_t page) {
  if (!unread_for(page)) return true;
  // As write_held: never behind a write or a take under way, nor before a
  // write in hand (one waiting for the key lands after, over what this
  // one joined).
  Turn turn = try_turn();
  if (!turn || write_in_hand()) return false;
  if (!key_.cached()) return false;
  return write_joined(page);
}

bool TextsKeeper::write_unread_by(Clock::time_point deadline) {
  if (!unread_for(kEveryPage)) return true;
  // The data key within the deadline (the end bounded every wait for it);
  // made when the store holds none, as any write of the texts would: the
  // draft it cannot open is then set aside, and the texts written alone.
  if (!key_.cached()) {
    log_line("waiting for the credential store to write the texts handed over before the draft was read");
  }
  if (!key_.get_within(true, deadline).ok()) return false;
  Turn turn = turn_by(deadline);
  if (!turn || write_in_hand()) return false;
  return write_joined(kEveryPage);
}

bool TextsKeeper::retry(std::uint64_t page_shown) {
  // Asked even when only recordings are held: both are sealed with it.
  auto key = key_.get_within(true, Clock::now() + kRetryKeyWait);
  if (!key.ok()) return false;
  write_held();
  write_unread(page_shown);
  return true;
}

// ---- Requests of the ends.

std::uint64_t TextsKeeper::request_write() {
  std::uint64_t request = 0;
  {
    std::lock_guard lock(mutex_);
    request = next_request_++;
  }
  if (outside_.ask_page_to_write) outside_.ask_page_to_write("{\"request\":" + std::to_string(request) + "}");
  return request;
}

bool TextsKeeper::written_for(std::uint64_t request) const {
  std::lock_guard lock(mutex_);
  return answered_request_ >= request;
}

void TextsKeeper::on_written(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

bool TextsKeeper::wait_for_last(std::uint64_t page, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return came_.count(page) > 0; });
}

bool TextsKeeper::last_written(std::uint64_t page) const {
  std::lock_guard lock(mutex_);
  return arrived_.count(page) > 0;
}

bool TextsKeeper::last_in_hand(std::uint64_t page) const {
  std::lock_guard lock(mutex_);
  return in_hand_of_locked(page, true);
}

bool TextsKeeper::wait_for_last_in_hand(std::uint64_t page, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return arrived_.count(page) > 0 || !in_hand_of_locked(page, true); });
  return arrived_.count(page) > 0;
}

bool TextsKeeper::last_failed(std::uint64_t page) const {
  std::lock_guard lock(mutex_);
  return last_failed_.count(page) > 0;
}

bool TextsKeeper::last_in_hand_settles(std::uint64_t page) const {
  if (key_.cached()) return true;
  std::lock_guard lock(mutex_);
  return std::any_of(hands_.begin(), hands_.end(),
                     [&](const InHand* h) { return h->page_ == page && h->last_ && h->confirms_; });
}

void TextsKeeper::close(std::uint64_t page) {
  std::lock_guard lock(mutex_);
  arrived_.erase(page);
  came_.erase(page);
  last_failed_.erase(page);
}

bool TextsKeeper::writes_coming(Clock::duration gap) const {
  const auto now = outside_.now ? outside_.now() : Clock::now();
  std::lock_guard lock(mutex_);
  return !hands_.empty() || (latest_landing_ && now - *latest_landing_ < gap);
}

bool TextsKeeper::write_in_hand() const {
  std::lock_guard lock(mutex_);
  return !hands_.empty();
}

bool TextsKeeper::wait_for_writes(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return hands_.empty(); });
}

bool TextsKeeper::at_program_end(Clock::time_point deadline, Clock::duration allowance) {
  // Texts held in memory (no write of them landed) go with the process
  // too, and so do those of a write the process's end cuts short. Held
  // texts get a last try once the data key is at hand, waited for within
  // the deadline (a failure of the store the end met already answers at
  // once).
  bool cut_short = true;
  try {
    cut_short = !wait_for_writes(deadline + allowance);
  } catch (...) {
    cut_short = write_in_hand();
  }
  try {
    // The key within the deadline, as write_unread_by waits for it: a
    // failure the end met already answers at once.
    if (!key_.cached() && held_->writable()) (void)key_.get_within(true, deadline);
    if (key_.cached()) write_held();
  } catch (...) {
    log_could_not("write the texts held in memory", describe_exception(std::current_exception()));
  }
  try {
    write_unread_by(deadline);
  } catch (...) {
    log_could_not("write the texts handed over before the draft was read",
                  describe_exception(std::current_exception()));
  }
  const bool texts_held = held_->holds_texts();
  const bool texts_unread = held_->holds_unread();
  // The page changed its texts after its last write that landed (it did not
  // answer the end's request in time, or its texts were too large to keep).
  bool typed_last = true;
  try {
    typed_last = unwritten_anywhere();
  } catch (...) {
  }
  const bool lost = texts_held || cut_short || typed_last;
  try {
    // Texts held in memory with no data key at hand: writing them needed
    // the key first, whatever else stood in the way. (A write still in hand
    // had its key, or needed none.)
    const std::optional<std::string> keychain = (texts_held || texts_unread) ? keychain_cause() : std::nullopt;
    const std::string lost_line = "the texts in the dictation and read-aloud fields are lost: ";
    if (cut_short) {
      log_line(lost_line + "their write had not ended");
    } else if (typed_last) {
      log_line("the texts typed last in the dictation and read-aloud fields are lost: the page did not write them");
    } else if (texts_unread && unread_too_large()) {
      log_line(lost_line + "joined after the earlier draft they are larger than a draft can hold");
    } else if (keychain) {
      log_line(lost_line + *keychain);
    } else if (texts_unread) {
      log_line(lost_line + "the earlier draft was never read, so they could not be written after it");
    } else if (lost) {
      log_line(lost_line + "they could not be written");
    }
  } catch (...) {
  }
  return lost;
}

std::optional<std::string> TextsKeeper::keychain_cause() const {
  if (key_.cached()) return std::nullopt;
  const std::optional<SealError> failure = key_.remembered_failure();
  if (!failure || (failure->kind == SealError::Kind::KeyStore && failure->key_error.unanswered())) {
    return "the keychain did not answer, so they could not be sealed";
  }
  return "the keychain did not give the data key (" + failure->message() + "), so they could not be sealed";
}

// ---- Changes not yet written.

void TextsKeeper::changed(std::uint64_t page, std::uint64_t arrival) {
  std::lock_guard lock(mutex_);
  auto& at = changes_[page];
  if (arrival > at) at = arrival;
}

bool TextsKeeper::unwritten(std::uint64_t page) const {
  std::lock_guard lock(mutex_);
  return changes_.count(page) > 0;
}

bool TextsKeeper::unwritten_anywhere() const {
  std::lock_guard lock(mutex_);
  return !changes_.empty();
}

void TextsKeeper::forget_changes(std::uint64_t page) {
  std::lock_guard lock(mutex_);
  changes_.erase(page);
  pending_loss_.erase(page);
}

void TextsKeeper::name_typed_last(std::uint64_t page) {
  {
    std::lock_guard lock(mutex_);
    const auto change = changes_.find(page);
    if (change == changes_.end()) return;
    const bool carrier = std::any_of(hands_.begin(), hands_.end(), [&](const InHand* h) {
      return h->page_ == page && h->arrival_ > change->second;
    });
    if (carrier) {
      pending_loss_.insert(page);
    } else {
      changes_.erase(change);
      pending_loss_.erase(page);
    }
    if (carrier) {
      log_line("the texts typed last in the page that ended are still being written");
      return;
    }
  }
  log_line("the texts typed last in the page that ended are lost: no write of the page carried them");
}

void TextsKeeper::settle_pending_loss(std::uint64_t page) {
  bool lost = false;
  {
    std::lock_guard lock(mutex_);
    if (pending_loss_.count(page) == 0) return;
    const auto change = changes_.find(page);
    if (change == changes_.end()) {
      pending_loss_.erase(page);
      return;
    }
    const bool carrier = std::any_of(hands_.begin(), hands_.end(), [&](const InHand* h) {
      return h->page_ == page && h->arrival_ > change->second;
    });
    if (carrier) return;
    changes_.erase(change);
    pending_loss_.erase(page);
    lost = true;
  }
  if (lost) log_line("the texts typed last in the page that ended are lost: no write of the page carried them");
}

}  // namespace talvio::desktop
