/*
 * Holds finished recordings in memory and moves each through states under one mutex: pending,
 * sending, answered, keeping on disk, claimed by an end. A send goes from begin_sending to
 * answer_sending, end_sending or abandon_sending, a keep from begin_keeping to finish_keeping, and
 * an end from claim to kept_claimed or hold_again for each recording it got. Each step checks the
 * state it expects and does nothing when another path has moved the entry on, so late calls from a
 * send or a keep are harmless. Sends of recordings already on disk are tracked in a second map
 * under the same mutex, by their kept id. Waiters on keeping_done_ are woken by finish_keeping.
 */
#include "dictation/pending_registry.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>

#include "audio/split.hpp"
#include "dictation/pipeline.hpp"

namespace talvio {

std::uint64_t PendingRegistry::add_pending(std::string wav, double seconds, std::uint64_t owner, RecordingOrigin origin) {
  // The id is drawn before the lock, so two recordings finishing at once
  // still get different ids.
  const std::uint64_t id = next_id_.fetch_add(1);
  // The bytes sit behind a shared pointer to const, so the copies that begin_sending,
  // begin_keeping and claim hand out share one buffer with the registry's entry.
  PendingRecording recording{std::make_shared<const std::string>(std::move(wav)), seconds};
  std::lock_guard lock(pending_mutex_);
  pending_.insert_or_assign(id, Held{std::move(recording), HeldAs::Pending, owner, origin});
  return id;
}

// Stores the encoded clip, or plain WAV at the clip's own rate when the encoder throws, so a
// failed encoding doesn't cost the recording. The fallback covers only exceptions derived from
// std::exception.
std::uint64_t PendingRegistry::add_recording(const AudioClip& clip, double seconds, const Encoder& encode,
                                       std::uint64_t owner) {
  std::string wav;
  try {
    wav = encode(clip);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "talvio: the recording is held at %u Hz: %s\n", clip.rate, e.what());
    wav = write_wav(clip.samples, clip.rate);
  }
  return add_pending(std::move(wav), seconds, owner, RecordingOrigin::Microphone);
}

// Gives none for an id that is unknown and also for one that is being sent, kept, answered or
// claimed.
std::optional<double> PendingRegistry::pending_seconds(std::uint64_t id) const {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end() || found->second.as != HeldAs::Pending) return std::nullopt;
  return found->second.recording.seconds;
}

bool PendingRegistry::has_pending(std::uint64_t id) const {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  return found != pending_.end() && found->second.as == HeldAs::Pending;
}

void PendingRegistry::discard_pending(std::uint64_t id) {
  PendingRecording dropped;
  {
    std::lock_guard lock(pending_mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end() || found->second.as != HeldAs::Pending) return;
    dropped = std::move(found->second.recording);
    pending_.erase(found);
  }
  // The bytes are released here, outside the lock.
}

// A length of exactly MIN_RECORDING_SECONDS is kept. The lock is taken twice, once for the length
// and once for the removal; discard_pending checks the state again, so a recording that began
// sending in between stays.
bool PendingRegistry::discard_if_scrap(std::uint64_t id) {
  const auto seconds = pending_seconds(id);
  if (!seconds || *seconds >= MIN_RECORDING_SECONDS) return false;
  discard_pending(id);
  return true;
}

std::size_t PendingRegistry::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  std::size_t n = 0;
  for (const auto& [id, held] : pending_) n += held.as == HeldAs::Pending ? 1 : 0;
  return n;
}

// Checking for Pending and switching to Sending happen under one lock, so two sends can't both
// take the same recording. The entry stays in the map while its copy is on the way, which is what
// lets abandon_sending restore it.
Result<PendingRecording, DictationError> PendingRegistry::begin_sending(std::uint64_t id, std::uint64_t owner) {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end() || found->second.as != HeldAs::Pending) return err(DictationError::no_recording(id));
  found->second.as = HeldAs::Sending;
  // One no page owned (held again after a failed keep) is the sending
  // page's from now on: a late wind-up of another page must not take it
  // from under that page's send or its answered text.
  if (found->second.owner == kNoOwner) found->second.owner = owner;
  return found->second.recording;
}

// The recording outlives its text: it stays as Answered until confirm_answered drops it for the
// same owner, or a keep or claim takes it. False means the send no longer had it, for example
// because a claim came first.
bool PendingRegistry::answer_sending(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end() || found->second.as != HeldAs::Sending) return false;
  found->second.as = HeldAs::Answered;
  found->second.cancel = nullptr;
  return true;
}

bool PendingRegistry::end_sending(std::uint64_t id) {
  // Declared before the lock, so it is destroyed after the lock is released and the bytes aren't
  // freed under the mutex.
  PendingRecording dropped;
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end() || found->second.as != HeldAs::Sending) return false;
  dropped = std::move(found->second.recording);
  pending_.erase(found);
  return true;
}

// Puts the recording back under the same id. If a claim or a keep has taken it meanwhile, the
// state is no longer Sending and that path keeps control.
void PendingRegistry::abandon_sending(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found != pending_.end() && found->second.as == HeldAs::Sending) {
    found->second.as = HeldAs::Pending;
    found->second.cancel = nullptr;
  }
}

// Registers what a claim should call to stop this send. If the entry has already left Sending, the
// claim can no longer pick the callback up, so it runs here at once.
void PendingRegistry::on_claim_cancel(std::uint64_t id, std::function<void()> cancel) {
  {
    std::lock_guard lock(pending_mutex_);
    auto found = pending_.find(id);
    if (found != pending_.end() && found->second.as == HeldAs::Sending) {
      found->second.cancel = std::move(cancel);
      return;
    }
  }
  // Called with the lock released, so the callback may call back into the registry.
  cancel();
}

bool PendingRegistry::mark_answered(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end() || found->second.as != HeldAs::Pending) return false;
  found->second.as = HeldAs::Answered;
  return true;
}

bool PendingRegistry::confirm_answered(std::uint64_t id, std::uint64_t owner) {
  PendingRecording dropped;
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  // Only a text the page had: a recording waiting for consent, or another
  // page's, is not settled by this page's draft.
  if (found == pending_.end() || found->second.as != HeldAs::Answered || found->second.owner != owner) {
    return false;
  }
  dropped = std::move(found->second.recording);
  pending_.erase(found);
  return true;
}

// try_emplace inserts only when the id is absent, so a second send of the same kept recording gets
// false. An answered entry still counts as present until it is confirmed or an end removes it.
bool PendingRegistry::begin_sending_unsent(const std::string& id, std::uint64_t owner) {
  std::lock_guard lock(pending_mutex_);
  return unsent_sends_.try_emplace(id, UnsentSend{owner, false, false, nullptr}).second;
}

void PendingRegistry::on_claim_cancel(const std::string& kept_id, std::function<void()> cancel) {
  {
    std::lock_guard lock(pending_mutex_);
    auto found = unsent_sends_.find(kept_id);
    // A claimed entry has had its cancel collected already, so a callback arriving later is run
    // below instead of stored.
    if (found != unsent_sends_.end() && !found->second.claimed) {
      found->second.cancel = std::move(cancel);
      return;
    }
  }
  cancel();
}

void PendingRegistry::answer_unsent(const std::string& id) {
  std::lock_guard lock(pending_mutex_);
  auto found = unsent_sends_.find(id);
  if (found == unsent_sends_.end()) return;
  // A page that has ended confirms nothing: the file stays.
  if (found->second.claimed) {
    unsent_sends_.erase(found);
    return;
  }
  found->second.answered = true;
}

// Succeeds once, and only for the owner whose send was answered. It forgets the entry and touches
// no file itself.
bool PendingRegistry::confirm_unsent(const std::string& id, std::uint64_t owner) {
  std::lock_guard lock(pending_mutex_);
  auto found = unsent_sends_.find(id);
  if (found == unsent_sends_.end() || !found->second.answered || found->second.owner != owner) return false;
  unsent_sends_.erase(found);
  return true;
}

// Leaves an answered entry alone, since confirm_unsent still needs it; calling this after
// answer_unsent therefore undoes nothing.
void PendingRegistry::release_unsent(const std::string& id) {
  std::lock_guard lock(pending_mutex_);
  auto found = unsent_sends_.find(id);
  if (found != unsent_sends_.end() && !found->second.answered) unsent_sends_.erase(found);
}

// Kept files number their recordings of one second and length from 0; a
// held one's number lies far above, so the two never meet.
constexpr std::uint64_t kListedHeldBase = std::uint64_t{1} << 40;

// Builds the id and length a held recording is listed with. For created_at 5000, registry id 7 and
// a length of 2500 ms, the id is "5000-2500-1099511627783", the last part being 2^40 + 7. The
// strings are allocated here, ahead of time, so that make_held_again has only moves left to do. A
// recording already listed keeps its first id.
void PendingRegistry::prepare_listing(std::uint64_t id, Held& held, std::uint64_t created_at) {
  if (held.listed || held.prepared) return;
  const std::uint64_t ms = unsent_milliseconds(held.recording.seconds);
  held.prepared = UnsentRecording{std::to_string(created_at) + "-" + std::to_string(ms) + "-" +
                                      std::to_string(kListedHeldBase + id),
                                  created_at, static_cast<double>(ms) / 1000.0};
}

// The caller holds the lock. Without an owner, the recording can be taken by the end of whichever
// page comes next, and begin_sending gives it to the page that sends it.
void PendingRegistry::make_held_again(Held& held) noexcept {
  held.as = HeldAs::Pending;
  held.owner = kNoOwner;
  held.cancel = nullptr;
  if (!held.listed && held.prepared) held.listed = std::move(held.prepared);
  held.prepared.reset();
}

// Takes over the recordings of one owner, or of all owners when none is given, for an end that
// will write them. It waits for running keeps, prepares listings, then marks entries Claimed and
// stops their sends. Entries stay in the registry, so the caller must settle each returned id with
// kept_claimed or hold_again; hold_all_claimed covers those left over.
std::vector<PendingRegistry::Claimed> PendingRegistry::claim(std::optional<std::uint64_t> owner,
                                                             Clock::time_point deadline, std::uint64_t created_at) {
  // A claimed one left behind by an end that failed half-way is anyone's.
  const auto claims = [&owner](const Held& held) {
    return !owner || held.owner == *owner || held.owner == kNoOwner || held.as == HeldAs::Claimed;
  };
  std::vector<Claimed> claimed;
  std::vector<PendingRecording> scraps;
  std::vector<std::function<void()>> cancels;
  {
    std::unique_lock lock(pending_mutex_);
    // Everything that may allocate comes before any state changes: a
    // failure here leaves the registry as it was.
    claimed.reserve(pending_.size());
    scraps.reserve(pending_.size());
    cancels.reserve(pending_.size() + unsent_sends_.size());
    // A keep that a send or a stop began is waited for under the same lock
    // the claim then takes: a failed write makes its recording pending again,
    // and no keep can begin between the wait and the claim.
    keeping_done_.wait_until(lock, deadline, [&] {
      // A keep still running at the deadline is not claimed; the loops below skip it and
      // finish_keeping settles it.
      for (const auto& [id, held] : pending_) {
        if (held.as == HeldAs::Keeping && claims(held)) return false;
      }
      return true;
    });
    for (auto& [id, held] : pending_) {
      if (held.as != HeldAs::Keeping && claims(held)) prepare_listing(id, held, created_at);
    }
    // Tells finish_keeping which pages are already gone. It never moves back: after owner 5 ended,
    // an end of owner 4 leaves it at 5. An end without an owner sets the maximum, which covers
    // each owner number.
    ended_through_ = owner ? std::max(ended_through_, *owner) : std::numeric_limits<std::uint64_t>::max();
    for (auto it = pending_.begin(); it != pending_.end();) {
      Held& held = it->second;
      if (held.as == HeldAs::Keeping || !claims(held)) {
        ++it;
        continue;
      }
      if (held.cancel) cancels.push_back(std::move(held.cancel));
      held.cancel = nullptr;
      // Written as a negated comparison so that a NaN length also counts as a scrap.
      if (!(held.recording.seconds >= MIN_RECORDING_SECONDS)) {
        scraps.push_back(std::move(held.recording));
        it = pending_.erase(it);
        continue;
      }
      held.as = HeldAs::Claimed;
      claimed.push_back(Claimed{it->first, held.recording, held.origin});
      ++it;
    }
    for (auto it = unsent_sends_.begin(); it != unsent_sends_.end();) {
      if (owner && it->second.owner != *owner) {
        ++it;
        continue;
      }
      // Answered and unconfirmed: the kept file is the copy that stays.
      if (it->second.answered) {
        it = unsent_sends_.erase(it);
        continue;
      }
      // The entry stays, so the same kept id can't be sent again until this send finishes through
      // answer_unsent or release_unsent.
      it->second.claimed = true;
      if (it->second.cancel) cancels.push_back(std::move(it->second.cancel));
      ++it;
    }
  }
  // Run after the lock is released, because a cancelled send may come back into the registry, for
  // instance through abandon_sending, which then finds Claimed and does nothing.
  for (auto& cancel : cancels) cancel();
  // The order they are kept in: what was said before what was opened (an
  // opened file has its original on disk), each the order History lists.
  std::sort(claimed.begin(), claimed.end(), [](const Claimed& a, const Claimed& b) {
    // With an opened file under id 3 and microphone recordings under 4 and 5, the order is 4, 5,
    // 3.
    if (a.origin != b.origin) return a.origin == RecordingOrigin::Microphone;
    return a.id < b.id;
  });
  return claimed;
}

void PendingRegistry::kept_claimed(std::uint64_t id) noexcept {
  PendingRecording dropped;
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end() || found->second.as != HeldAs::Claimed) return;
  dropped = std::move(found->second.recording);
  pending_.erase(found);
}

void PendingRegistry::hold_again(std::uint64_t id) noexcept {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found != pending_.end() && found->second.as == HeldAs::Claimed) make_held_again(found->second);
}

// The fallback for an end that could not settle its claims. Claimed entries are held again whoever
// owned them, while pending ones are released only for the given owner, or for all when none is
// given.
void PendingRegistry::hold_all_claimed(std::optional<std::uint64_t> owner) noexcept {
  std::lock_guard lock(pending_mutex_);
  for (auto& [id, held] : pending_) {
    if (held.as == HeldAs::Claimed) {
      make_held_again(held);
    } else if ((!owner || held.owner == *owner) && held.as == HeldAs::Pending) {
      held.owner = kNoOwner;
      // A claim that failed while preparing listings leaves some entries Pending with a prepared
      // one; it is put to use here so they show up in the list.
      if (!held.listed && held.prepared) held.listed = std::move(held.prepared);
    }
  }
}

bool PendingRegistry::wait_for_keeps(Clock::time_point deadline) const {
  std::unique_lock lock(pending_mutex_);
  return keeping_done_.wait_until(lock, deadline, [&] {
    for (const auto& [id, held] : pending_) {
      if (held.as == HeldAs::Keeping) return false;
    }
    return true;
  });
}

// True as soon as the recording is not being kept, which includes an id the registry doesn't have;
// false when the deadline passes first. The wait releases the mutex, so keep_waiters can see the
// count while this one is blocked.
bool PendingRegistry::wait_for_keep(std::uint64_t id, Clock::time_point deadline) const {
  std::unique_lock lock(pending_mutex_);
  ++keep_waiters_;
  const bool done = keeping_done_.wait_until(lock, deadline, [&] {
    auto found = pending_.find(id);
    return found == pending_.end() || found->second.as != HeldAs::Keeping;
  });
  --keep_waiters_;
  return done;
}

std::size_t PendingRegistry::keep_waiters() const {
  std::lock_guard lock(pending_mutex_);
  return keep_waiters_;
}

// Covers entries in all states, unlike pending_count.
std::vector<std::uint64_t> PendingRegistry::held_ids() const {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(pending_mutex_);
    ids.reserve(pending_.size());
    for (const auto& [id, held] : pending_) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<PendingRecording> PendingRegistry::held_recording(std::uint64_t id) const {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end()) return std::nullopt;
  return found->second.recording;
}

// A listed recording drops out of this list while it is being sent or kept, and returns under the
// same id if it becomes pending again.
std::vector<UnsentRecording> PendingRegistry::listed_held() const {
  std::vector<UnsentRecording> listed;
  {
    std::lock_guard lock(pending_mutex_);
    for (const auto& [id, held] : pending_) {
      if (held.listed && held.as == HeldAs::Pending) listed.push_back(*held.listed);
    }
  }
  std::sort(listed.begin(), listed.end(), [](const UnsentRecording& a, const UnsentRecording& b) {
    // Ids are compared as text, so at equal creation times one of 10000 ms comes before one of
    // 2500 ms.
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
  return listed;
}

std::vector<PendingRegistry::ListedHeld> PendingRegistry::listed_held_entries() const {
  std::vector<ListedHeld> entries;
  {
    std::lock_guard lock(pending_mutex_);
    for (const auto& [id, held] : pending_) {
      if (held.listed && held.as == HeldAs::Pending) entries.push_back(ListedHeld{id, *held.listed});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const ListedHeld& a, const ListedHeld& b) { return a.id < b.id; });
  return entries;
}

bool PendingRegistry::being_kept(std::uint64_t id) const {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  return found != pending_.end() && found->second.as == HeldAs::Keeping;
}

// Matches whatever state the entry is in, so a listed id still resolves while its recording is
// being sent or kept.
std::optional<std::uint64_t> PendingRegistry::held_listed_as(std::string_view listed) const {
  std::lock_guard lock(pending_mutex_);
  for (const auto& [id, held] : pending_) {
    if (held.listed && held.listed->id == listed) return id;
  }
  return std::nullopt;
}

std::size_t PendingRegistry::held_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

// Closes what begin_keeping opened. A written recording leaves the registry; a failed one becomes
// pending again, either with its owner or, when held again, listed and without one. The result is
// true only in that last case.
bool PendingRegistry::finish_keeping(std::uint64_t id, bool written, bool hold_unkept) noexcept {
  PendingRecording dropped;
  bool held_again = false;
  {
    std::lock_guard lock(pending_mutex_);
    auto found = pending_.find(id);
    if (found != pending_.end() && found->second.as == HeldAs::Keeping) {
      Held& held = found->second;
      if (written) {
        dropped = std::move(held.recording);
        // If page 4 has ended, ended_through_ is at least 4, and a failed keep of its recording is
        // held again. With ended_through_ at 4, a recording of page 6 just goes back to Pending,
        // since that page can still deal with it.
        pending_.erase(found);
      } else if (hold_unkept || (held.owner != kNoOwner && held.owner <= ended_through_)) {
        // Its page's end is over and will not come back for it.
        make_held_again(held);
        held_again = true;
      } else {
        held.as = HeldAs::Pending;
        // Dropped so that the next keep or claim prepares a listing with its own creation time.
        held.prepared.reset();
      }
    }
  }
  // Wakes claim and both waits, on failure too, since they wait for the end of the keep and not
  // for its success.
  keeping_done_.notify_all();
  return held_again;
}

// Also accepts a recording that is being sent or has been answered; from then on the send's own
// closing calls find Keeping and change nothing. One that is being kept or claimed is refused, so
// two paths never write it at once.
std::optional<PendingRecording> PendingRegistry::begin_keeping(std::uint64_t id, std::uint64_t created_at) {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end() || found->second.as == HeldAs::Keeping || found->second.as == HeldAs::Claimed) {
    return std::nullopt;
  }
  // Comes before the state change because it may throw; the recording then stays as it was instead
  // of being stuck in Keeping.
  prepare_listing(id, found->second, created_at);
  found->second.as = HeldAs::Keeping;
  return found->second.recording;
}

}  // namespace talvio
