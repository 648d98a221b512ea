// The registry of finished recordings held in memory until they are
// settled: sent and confirmed by the page, kept on disk as unsent, dropped as
// too short, or discarded. Each entry is pending, being sent, answered
// (its text handed to the page, not yet safe there) or being kept; an end
// claims what its page held and keeps it, and what cannot be kept is held
// again, listed with the kept recordings, for the next end.
//
// A recording is never lost silently: every step either leaves it where it
// was, hands it on, or puts it back under the same id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio/audio_clip.hpp"
#include "dictation/dictation_error.hpp"
#include "store/unsent_store.hpp"
#include "util/result.hpp"

namespace talvio {

// A finished recording held in memory: 16 kHz mono 16-bit WAV bytes in one
// shared buffer (never copied once added) and its length in seconds.
struct PendingRecording {
  std::shared_ptr<const std::string> wav;
  double seconds = 0.0;
};

// Where a held recording came from. A microphone recording is the only copy
// of what was said; an opened file still has its original on disk. An end
// keeps the first kind first.
enum class RecordingOrigin { Microphone, File };

// The page (document) that made a held recording; kNoOwner for one no page
// owns any more (its page ended and keeping it failed), which every end
// tries again.
inline constexpr std::uint64_t kNoOwner = 0;

class PendingRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  PendingRegistry() = default;
  PendingRegistry(const PendingRegistry&) = delete;
  PendingRegistry& operator=(const PendingRegistry&) = delete;

  // ---- the pending registry; each call holds the lock for one map step ----
  //
  // A recording stays in the registry from the moment it is added until it
  // is settled: its text safe on the page's side (confirmed), dropped as too
  // short, discarded, or written to the kept recordings. While a send has
  // it, it is marked as being sent; once its text has been handed to the
  // page, as answered (the text is not safe until the page has written it);
  // while it is written to disk, as being kept. The calls below that speak
  // of "pending" recordings see only those that are none of these.

  // Holds the bytes under a new id (1 for the first recording of the
  // process, whether it came from the microphone or a file), owned by the
  // page `owner`.
  std::uint64_t add_pending(std::string wav, double seconds, std::uint64_t owner = kNoOwner,
                            RecordingOrigin origin = RecordingOrigin::File);
  // Holds a just-stopped recording under a new id, encoded by `encode`
  // (16 kHz WAV). Should that throw (a failed allocation while converting,
  // above all), the sound is held as a WAV at its own rate instead, which a
  // send converts later; only a failure of that too leaves as the exception.
  using Encoder = std::function<std::string(const AudioClip&)>;
  std::uint64_t add_recording(const AudioClip& clip, double seconds, const Encoder& encode,
                              std::uint64_t owner = kNoOwner);
  std::optional<double> pending_seconds(std::uint64_t id) const;
  bool has_pending(std::uint64_t id) const;
  // An unknown id changes nothing.
  void discard_pending(std::uint64_t id);
  // Discards a pending recording too short to send (below
  // MIN_RECORDING_SECONDS): a scrap is never asked about, sent or kept.
  // true when it was one.
  bool discard_if_scrap(std::uint64_t id);
  std::size_t pending_count() const;

  // ---- sends ----

  // Marks a pending recording as being sent and gives it (the bytes stay
  // shared with the registry); NoRecording when it is not pending. One that
  // no page owns becomes `owner`'s.
  Result<PendingRecording, DictationError> begin_sending(std::uint64_t id, std::uint64_t owner = kNoOwner);
  // The send has its text and hands it to the page: the recording is
  // answered and stays until the page confirms it. false when a wind-up
  // took it over meanwhile (and so keeps it).
  bool answer_sending(std::uint64_t id);
  // The send has settled the recording (an empty answer): it leaves the
  // registry. false when a wind-up took it over meanwhile.
  bool end_sending(std::uint64_t id);
  // The send gave up without settling: the recording is pending again
  // (nothing happens when a wind-up took it over).
  void abandon_sending(std::uint64_t id);
  // How to stop the transfer of a recording being sent: a wind-up that
  // claims it calls this, so an upload nobody will read is not paid for.
  // Called at once when the recording is not being sent any more.
  void on_claim_cancel(std::uint64_t id, std::function<void()> cancel);
  // A live transcript's recording: its text is the page's as it stops, so
  // it waits for the page's confirmation like a transcribed send. false
  // when it is not pending.
  bool mark_answered(std::uint64_t id);
  // The page `owner` has the text of its answered recording on disk: it
  // leaves the registry. false for anything else (unknown, another page's,
  // not answered: waiting for consent, being sent or kept, claimed by an
  // end), which stays.
  bool confirm_answered(std::uint64_t id, std::uint64_t owner);

  // Sends of kept recordings: one at a time per kept id. begin is false
  // while another send has it (or its text waits for the page's
  // confirmation); answer marks it as waiting for that; confirm is true
  // when it was answered for the page `owner` (the caller then removes the
  // file); release ends a
  // send that settled nothing (the file stays). on_claim_cancel by kept id
  // is the one above for a kept recording's send, which an end claims when
  // it claims that send's page (the file stays, the upload stops).
  bool begin_sending_unsent(const std::string& id, std::uint64_t owner);
  void on_claim_cancel(const std::string& kept_id, std::function<void()> cancel);
  void answer_unsent(const std::string& id);
  bool confirm_unsent(const std::string& id, std::uint64_t owner);
  void release_unsent(const std::string& id);

  // ---- the wind-up ----

  struct Claimed {
    std::uint64_t id;
    PendingRecording recording;
    RecordingOrigin origin = RecordingOrigin::File;
  };
  // One step: waits (at most until `deadline`) until no recording that
  // would be claimed is being written by someone else, then claims every
  // pending, sending and answered recording of the page `owner` (of every
  // page when none is given) and every one no page owns, for the caller to
  // keep: microphone recordings first, then opened files, each oldest
  // first. Claimed recordings stay in the registry until the caller settles
  // each (kept_claimed or hold_again), so nothing the end took is ever
  // destroyed unkept, whatever fails on its way; the listing a held-again
  // one needs is made here, before anything changes (`created_at`: its
  // time). Scraps below the send minimum are dropped, never kept. Sends
  // still running find theirs gone and settle nothing; sends of kept
  // recordings of that page end there too. The transfers of both are
  // cancelled. From now on `owner` counts as ended (every page, when none).
  std::vector<Claimed> claim(std::optional<std::uint64_t> owner, Clock::time_point deadline,
                             std::uint64_t created_at);
  // A claimed recording is written: it leaves the registry.
  void kept_claimed(std::uint64_t id) noexcept;
  // A claimed recording that could not be kept: held again, owned by no
  // page, for the next end to try again. Until then it is listed with the
  // kept recordings (listed_held) under an id of the same form, by which a
  // page sends or deletes it like a kept one. Allocates nothing.
  void hold_again(std::uint64_t id) noexcept;
  // A wind-up that failed half-way: every claimed recording not yet
  // settled is held again, and what the page `owner` (every page, when
  // none is given) still holds unclaimed becomes no page's, for any later end to keep (listed when its listing
  // was made ready). Allocates nothing.
  void hold_all_claimed(std::optional<std::uint64_t> owner) noexcept;
  // Waits, at most until `deadline`, until no recording is being written
  // by a send or a stop; false when one still is.
  bool wait_for_keeps(Clock::time_point deadline) const;
  // Waits, at most until `deadline`, until the registry's recording `id` is
  // not being written any more (written, or held again); false when it
  // still is. Other keeps in flight are not waited for.
  bool wait_for_keep(std::uint64_t id, Clock::time_point deadline) const;
  // How many callers wait in wait_for_keep right now (tests).
  std::size_t keep_waiters() const;
  // The ids of every recording the registry still holds, whatever its
  // state, oldest first (the end names them as lost).
  std::vector<std::uint64_t> held_ids() const;
  std::vector<UnsentRecording> listed_held() const;
  // The recordings listed_held gives, with their registry ids, oldest
  // first.
  struct ListedHeld {
    std::uint64_t id;
    UnsentRecording listed;
  };
  std::vector<ListedHeld> listed_held_entries() const;
  // Whether the registry's recording `id` is being written right now.
  bool being_kept(std::uint64_t id) const;
  // The registry id of the held recording listed as `listed`; none when no
  // held recording is listed so.
  std::optional<std::uint64_t> held_listed_as(std::string_view listed) const;
  // How many recordings the registry holds, whatever their state, and one
  // of them whatever its state (tests and diagnostics).
  std::size_t held_count() const;
  std::optional<PendingRecording> held_recording(std::uint64_t id) const;

 protected:
  // Marks a pending, sending or answered recording as being kept and gives
  // it; none when the registry does not have it, someone keeps it already
  // or an end has claimed it. The listing it needs should the write fail
  // after its page ended is made here (`created_at`: its time).
  std::optional<PendingRecording> begin_keeping(std::uint64_t id, std::uint64_t created_at);
  // Removes a Keeping entry (written) or makes it Pending again (failed);
  // a failed one whose page has ended (its wind-up is over), or any failed
  // one when `hold_unkept` is set (a send that could keep it nowhere), is
  // held again as an end holds one: owned by no page, listed for the next
  // and tried again. true when it was held so.
  bool finish_keeping(std::uint64_t id, bool written, bool hold_unkept = false) noexcept;

 private:
  // Claimed: an end has it and settles it.
  enum class HeldAs { Pending, Sending, Answered, Keeping, Claimed };
  struct Held {
    PendingRecording recording;
    HeldAs as = HeldAs::Pending;
    std::uint64_t owner = kNoOwner;
    RecordingOrigin origin = RecordingOrigin::File;
    std::function<void()> cancel;  // Sending
    // Held again after a failed keep: listed with the kept recordings.
    std::optional<UnsentRecording> listed;
    // The listing made ready for holding it again without allocating.
    std::optional<UnsentRecording> prepared;
  };
  // Makes `held`'s listing ready (allocates; changes no state).
  static void prepare_listing(std::uint64_t id, Held& held, std::uint64_t created_at);
  // Claimed (or failed Keeping) → held again; no allocation.
  static void make_held_again(Held& held) noexcept;
  struct UnsentSend {
    std::uint64_t owner = kNoOwner;
    bool answered = false;
    // Its page ended: whatever the send gets, the file stays.
    bool claimed = false;
    std::function<void()> cancel;
  };
  mutable std::mutex pending_mutex_;
  mutable std::condition_variable keeping_done_;
  std::unordered_map<std::uint64_t, Held> pending_;
  std::unordered_map<std::string, UnsentSend> unsent_sends_;
  std::atomic<std::uint64_t> next_id_{1};
  // Pages are numbered in the order they are shown and end in that order:
  // every page up to this one has been claimed by its end.
  std::uint64_t ended_through_ = 0;
  mutable std::size_t keep_waiters_ = 0;
};

}  // namespace talvio
