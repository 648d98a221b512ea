#include "dictation/pending_registry.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "audio/split.hpp"
#include "dictation/pipeline.hpp"

namespace talvio {

std::uint64_t PendingRegistry::add_pending(std::string wav, double seconds, std::uint64_t owner, RecordingOrigin origin) {
  // The id is drawn before the lock, so two recordings finishing at once
  // still get different ids.
  const std::uint64_t id = next_id_.fetch_add(1);
  PendingRecording recording{std::make_shared<const std::string>(std::move(wav)), seconds};
  std::lock_guard lock(pending_mutex_);
  pending_.insert_or_assign(id, Held{std::move(recording), HeldAs::Pending, owner, origin});
  return id;
}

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

bool PendingRegistry::answer_sending(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end() || found->second.as != HeldAs::Sending) return false;
  found->second.as = HeldAs::Answered;
  found->second.cancel = nullptr;
  return true;
}

bool PendingRegistry::end_sending(std::uint64_t id) {
  PendingRecording dropped;
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end() || found->second.as != HeldAs::Sending) return false;
  dropped = std::move(found->second.recording);
  pending_.erase(found);
  return true;
}

void PendingRegistry::abandon_sending(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found != pending_.end() && found->second.as == HeldAs::Sending) {
    found->second.as = HeldAs::Pending;
    found->second.cancel = nullptr;
  }
}

void PendingRegistry::on_claim_cancel(std::uint64_t id, std::function<void()> cancel) {
  {
    std::lock_guard lock(pending_mutex_);
    auto found = pending_.find(id);
    if (found != pending_.end() && found->second.as == HeldAs::Sending) {
      found->second.cancel = std::move(cancel);
      return;
    }
  }
  cancel();
}

bool PendingRegistry::confirm_answered(std::uint64_t id) {
  PendingRecording dropped;
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  // A pending one is the recording of a live transcript, whose text the
  // page had when it stopped.
  if (found == pending_.end() || (found->second.as != HeldAs::Answered && found->second.as != HeldAs::Pending)) {
    return false;
  }
  dropped = std::move(found->second.recording);
  pending_.erase(found);
  return true;
}

bool PendingRegistry::begin_sending_unsent(const std::string& id, std::uint64_t owner) {
  std::lock_guard lock(pending_mutex_);
  return unsent_sends_.try_emplace(id, UnsentSend{owner, false, false, nullptr}).second;
}

void PendingRegistry::on_claim_cancel(const std::string& kept_id, std::function<void()> cancel) {
  {
    std::lock_guard lock(pending_mutex_);
    auto found = unsent_sends_.find(kept_id);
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

bool PendingRegistry::confirm_unsent(const std::string& id) {
  std::lock_guard lock(pending_mutex_);
  auto found = unsent_sends_.find(id);
  if (found == unsent_sends_.end() || !found->second.answered) return false;
  unsent_sends_.erase(found);
  return true;
}

void PendingRegistry::release_unsent(const std::string& id) {
  std::lock_guard lock(pending_mutex_);
  auto found = unsent_sends_.find(id);
  if (found != unsent_sends_.end() && !found->second.answered) unsent_sends_.erase(found);
}

std::vector<PendingRegistry::Claimed> PendingRegistry::claim(std::optional<std::uint64_t> owner, Clock::time_point deadline) {
  const auto claims = [&owner](const Held& held) {
    return !owner || held.owner == *owner || held.owner == kNoOwner;
  };
  std::vector<Claimed> claimed;
  std::vector<PendingRecording> scraps;
  std::vector<std::function<void()>> cancels;
  {
    std::unique_lock lock(pending_mutex_);
    // Room for every entry before any leaves the map: a failed allocation
    // half-way would drop those already taken out.
    claimed.reserve(pending_.size());
    scraps.reserve(pending_.size());
    cancels.reserve(pending_.size() + unsent_sends_.size());
    // A keep that a send or a stop began is waited for under the same lock
    // the claim then takes: a failed write makes its recording pending again,
    // and no keep can begin between the wait and the claim.
    keeping_done_.wait_until(lock, deadline, [&] {
      for (const auto& [id, held] : pending_) {
        if (held.as == HeldAs::Keeping && claims(held)) return false;
      }
      return true;
    });
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.as == HeldAs::Keeping || !claims(it->second)) {
        ++it;
        continue;
      }
      if (it->second.cancel) cancels.push_back(std::move(it->second.cancel));
      if (!(it->second.recording.seconds >= MIN_RECORDING_SECONDS)) {
        scraps.push_back(std::move(it->second.recording));
      } else {
        claimed.push_back(Claimed{it->first, std::move(it->second.recording), it->second.origin});
      }
      it = pending_.erase(it);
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
      it->second.claimed = true;
      if (it->second.cancel) cancels.push_back(std::move(it->second.cancel));
      ++it;
    }
  }
  for (auto& cancel : cancels) cancel();
  // The order they are kept in: what was said before what was opened (an
  // opened file has its original on disk), each the order History lists.
  std::sort(claimed.begin(), claimed.end(), [](const Claimed& a, const Claimed& b) {
    if (a.origin != b.origin) return a.origin == RecordingOrigin::Microphone;
    return a.id < b.id;
  });
  return claimed;
}

std::optional<PendingRecording> PendingRegistry::held_recording(std::uint64_t id) const {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end()) return std::nullopt;
  return found->second.recording;
}

// Kept files number their recordings of one second and length from 0; a
// held one's number lies far above, so the two never meet.
constexpr std::uint64_t kListedHeldBase = std::uint64_t{1} << 40;

void PendingRegistry::hold_again(Claimed claimed, std::uint64_t created_at) {
  const double seconds = claimed.recording.seconds;
  const std::uint64_t ms = unsent_milliseconds(seconds);
  UnsentRecording listed{std::to_string(created_at) + "-" + std::to_string(ms) + "-" +
                             std::to_string(kListedHeldBase + claimed.id),
                         created_at, static_cast<double>(ms) / 1000.0};
  Held held{std::move(claimed.recording), HeldAs::Pending, kNoOwner, claimed.origin};
  held.listed = std::move(listed);
  std::lock_guard lock(pending_mutex_);
  pending_.insert_or_assign(claimed.id, std::move(held));
}

std::vector<UnsentRecording> PendingRegistry::listed_held() const {
  std::vector<UnsentRecording> listed;
  {
    std::lock_guard lock(pending_mutex_);
    for (const auto& [id, held] : pending_) {
      if (held.listed && held.as == HeldAs::Pending) listed.push_back(*held.listed);
    }
  }
  std::sort(listed.begin(), listed.end(), [](const UnsentRecording& a, const UnsentRecording& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
  return listed;
}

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

void PendingRegistry::finish_keeping(std::uint64_t id, bool written) {
  PendingRecording dropped;
  {
    std::lock_guard lock(pending_mutex_);
    auto found = pending_.find(id);
    if (found != pending_.end() && found->second.as == HeldAs::Keeping) {
      if (written) {
        dropped = std::move(found->second.recording);
        pending_.erase(found);
      } else {
        found->second.as = HeldAs::Pending;
      }
    }
  }
  keeping_done_.notify_all();
}

std::optional<PendingRecording> PendingRegistry::begin_keeping(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end() || found->second.as == HeldAs::Keeping) return std::nullopt;
  found->second.as = HeldAs::Keeping;
  return found->second.recording;
}

}  // namespace talvio
