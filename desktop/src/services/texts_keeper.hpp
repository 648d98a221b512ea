// The keeper of the texts of the page's two fields: every write the page
// makes of them, what is held in memory when none can land, and what the
// ends and the retry are owed. Its rules:
//
// - Order. Writes are numbered by page (in the order pages are shown) and
//   by arrival (when the command came in). One write of the texts goes to
//   the disk at a time (the writes' turn), so the draft on disk is the last
//   one judged. A page's last write (made as it unloads) holds its latest
//   texts: a write of that page that came in before it and reaches its turn
//   after it has landed is not put over it.
// - In hand. From the moment a write is taken until it lands or fails it is
//   the back-end's: the ends wait for it (or, when it waits for the data
//   key only, say that it is still being written), and the next page's take
//   waits for the writes of earlier pages still in hand before it reads
//   (not for one whose texts are held: it reads them from memory).
// - Keys without threads. A write or a take that needs the data key when
//   it is not at hand waits for the key's one ask (store/key_wait.hpp),
//   shared by every reader and writer of sealed files, without a thread and
//   without the writes' turn; an ask that failed answers everyone who
//   waited on it, who then do not ask again. A write waits so only a moment
//   (kKeyGrace): then its texts are held (as a failed write's are) and the
//   page answered, so that its next write is never held back behind the
//   credential store, and the write goes on in hand until the key comes.
// - Held texts. A write that reached no disk is held in memory in place of
//   everything before it; texts a page hands over before it has read the
//   draft are held to be joined after the draft once it can be read (never
//   written over it unread). The retry writes both once it can; a take puts
//   them in front of the asking page's fields.
// - Marks. The page says each change of its texts at once; the change stays
//   marked as not yet written until a write that came in after it lands (on
//   a disk, or held in memory). A page's end names the change lost only
//   when no write of that page still in hand can carry it; one still in
//   hand is said to be still being written, and the loss is named only if
//   it then fails for good or is dropped without carrying it.
// - Ends. Every wait takes a deadline. An end asks the page to write
//   (a numbered request, answered by any write that came in with it), and
//   waits for the page's last write only within its deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/answer.hpp"
#include "store/draft_store.hpp"
#include "store/held_texts.hpp"
#include "store/sealed.hpp"

namespace talvio::desktop {

// Asks the page to write its texts now, with a request number.
inline constexpr const char* kDraftWriteEvent = "draft://write";

class TextsKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  // Resumes a waiter; it must not run the waiter on the caller's thread
  // when that waiter goes on to block (callers post).
  using Resume = std::function<void()>;
  // What the keeper needs of the page side.
  struct Outside {
    // Asks the page to write its texts now (the event's payload).
    std::function<void(const std::string& payload)> ask_page_to_write;
    // Whether a write of `page` is still taken: the page shown, or an ended
    // one whose end is not over.
    std::function<bool(std::uint64_t page)> still_taken;
    std::function<Clock::time_point()> now;
  };

  // How long one retry waits for the credential store: a frozen one costs
  // the try this, and the next try waits for the same ask.
  static constexpr std::chrono::seconds kRetryKeyWait{2};
  // How long a write waits for the data key, counted from the start of the
  // key's ask, before its texts are held and the page answered: a
  // credential store that answers at all answers well within it, so the
  // first write of a session lands before it is answered, as any other.
  static constexpr std::chrono::milliseconds kKeyGrace{250};

  TextsKeeper(std::shared_ptr<DraftStore> draft, const DataKey& key, std::shared_ptr<HeldTexts> held,
              Outside outside);
  TextsKeeper(const TextsKeeper&) = delete;
  TextsKeeper& operator=(const TextsKeeper&) = delete;

  const HeldTexts& held() const { return *held_; }

  // ---- The writes' turn.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : keeper_(other.keeper_) { other.keeper_ = nullptr; }
    Turn& operator=(Turn&& other) noexcept;
    ~Turn() { release(); }
    explicit operator bool() const { return keeper_ != nullptr; }
    void release();

   private:
    friend class TextsKeeper;
    explicit Turn(TextsKeeper* keeper) : keeper_(keeper) {}
    TextsKeeper* keeper_ = nullptr;
  };
  // The turn now, or none.
  Turn try_turn();
  // The turn, waiting at most until `deadline`; none when it did not come.
  Turn turn_by(Clock::time_point deadline);
  // `resume` runs once the turn is the caller's (at once when it is free,
  // else as the one before lets it go), who then takes it with
  // adopt_turn(). Waiters are served in the order they came.
  void when_turn(Resume resume);
  Turn adopt_turn() { return Turn(this); }

  // ---- The data key.
  const DataKey& key() const { return key_; }
  bool key_at_hand() const { return key_.cached(); }
  // Whether a write of `draft` seals it (texts neither blank nor too large).
  static bool needs_key(const Draft& draft);

  // ---- The page's writes.
  // A write taken: in hand until it says how it ended, or until dropped
  // (the page wrote newer texts, or its end closed its writes).
  class InHand {
   public:
    ~InHand();
    InHand(const InHand&) = delete;
    InHand& operator=(const InHand&) = delete;
    std::uint64_t page() const { return page_; }
    bool last() const { return last_; }

   private:
    friend class TextsKeeper;
    InHand(TextsKeeper& keeper, std::shared_ptr<const void> owner, std::uint64_t page, std::uint64_t arrival,
           bool last, bool confirms)
        : keeper_(keeper), owner_(std::move(owner)), page_(page), arrival_(arrival), last_(last),
          confirms_(confirms) {}
    TextsKeeper& keeper_;
    // Whoever owns the keeper, kept until this is over: a write in hand may
    // end on a worker after everything else let the owner go.
    std::shared_ptr<const void> owner_;
    std::uint64_t page_;
    std::uint64_t arrival_;
    bool last_;
    bool confirms_;
    bool ended_ = false;  // under mutex_
    bool held_ = false;   // under mutex_: its texts are held in memory
  };
  // `confirms`: the write lets recordings go once it lands. `owner` (the
  // keeper's owner) is held by the write until it is over.
  std::shared_ptr<InHand> take_in_hand(std::uint64_t page, std::uint64_t arrival, bool last, bool confirms = false,
                                       std::shared_ptr<const void> owner = nullptr);
  // Whether a write of `page` is taken (Outside::still_taken).
  bool taken_from(std::uint64_t page) const;

  struct Save {
    std::uint64_t page = 0;
    std::uint64_t arrival = 0;
    Draft draft;
    std::uint64_t flush = 0;  // the end's request it answers; 0: none
    bool last = false;
  };
  // What the command asks of the retry after a write.
  enum class Retry { None, Later, Soon };
  struct Saved {
    Answer answer;
    Retry retry = Retry::None;
  };
  // The write itself, the turn held, blocking on the disk (and on the
  // credential store when the key is not at hand). `landed` runs once the
  // texts are on disk, before the write stops being in hand (the
  // recordings the page confirms with it are let go there).
  Saved save(const Turn& turn, InHand& in_hand, const Save& save, const std::function<void()>& landed);
  // The same write when the store's ask failed: held, never asked again.
  Saved save_failed(const Turn& turn, InHand& in_hand, const Save& save, const SealError& failure);
  // A write whose data key has not come within kKeyGrace: no disk, no turn.
  // Its texts are held in memory in place of everything before them (the
  // next page's take gets them from there, without waiting for this
  // write) and the page is answered that they are held, so that its next
  // write is not held back; the write stays in hand, waiting for the key
  // (finish_held). `landed` runs once texts that hold these reach a disk.
  Saved hold_for_key(InHand& in_hand, const Save& save, std::function<void()> landed);
  // The end of a held write, the turn held: once the key came, the newest
  // held texts are written (blocking on the disk) and the write lands;
  // with `failure` (the key's ask failed) it ends with them still held, for
  // the retry. `retry` is told what the retry is asked, before the write
  // stops being in hand (an end waits no longer for it after that).
  void finish_held(const Turn& turn, InHand& in_hand, const Save& save, const std::optional<SealError>& failure,
                   const std::function<void(Retry)>& retry);
  // Texts of a page that has not read the draft yet: held, to be joined
  // after it; no disk, no credential store.
  Saved hand_over(const Save& save);

  // ---- The take.
  enum class Ask { AtHandOnly, MayAsk };
  // What a take by `page` answers, the turn held, blocking on the disk.
  // AtHandOnly answers only what needs no credential store, and none
  // otherwise; `failure` (the store's ask failed) answers that failure
  // where the draft needs the key.
  std::optional<Answer> take(const Turn& turn, std::uint64_t page, Ask ask,
                             const std::optional<SealError>& failure = std::nullopt);
  // `resume` runs once no write of a page before `page` is in hand: what
  // it writes is the draft this page reads. True when none is (then
  // `resume` is not kept).
  bool when_earlier_writes_done(std::uint64_t page, Resume resume);

  // ---- Held and unread texts.
  // Whether the held texts could be written as they are.
  bool writable_held() const { return held_->writable().has_value(); }
  // Writes the held texts (when writable), never behind a write or take
  // under way, nor while a write is in hand (it lands after, and stands).
  // Whether they landed.
  bool write_held();
  // Whether texts handed over unread are held that a write for `page`
  // would join; whether those, joined after the draft, were too large.
  bool unread_for(std::uint64_t page) const;
  bool unread_too_large() const;
  // Joins the unread texts of pages before `page` after the draft and
  // writes them, once the key is at hand; never behind a write or take
  // under way. Whether nothing is left for it to write.
  bool write_unread(std::uint64_t page);
  // The same at the program's end, for every page's texts: waits for the
  // data key and the turn, at most until `deadline`.
  bool write_unread_by(Clock::time_point deadline);
  // One try of the retry for the texts, blocking (the store asked within
  // kRetryKeyWait): false when the key did not come.
  bool retry(std::uint64_t page_shown);

  // ---- Requests of the ends.
  std::uint64_t request_write();
  bool written_for(std::uint64_t request) const;
  // Runs (on any thread) after each write of the page's texts.
  void on_written(std::function<void()> callback);
  // An ended page's last write: waits for it to come in (landed or held);
  // whether it reached a disk; whether one is still in hand and waits for
  // it to land; whether it reached no disk.
  bool wait_for_last(std::uint64_t page, Clock::time_point deadline);
  bool last_written(std::uint64_t page) const;
  bool last_in_hand(std::uint64_t page) const;
  bool wait_for_last_in_hand(std::uint64_t page, Clock::time_point deadline);
  bool last_failed(std::uint64_t page) const;
  // Whether the last write of `page` in hand confirms recordings or has its
  // key (then an end must wait for it: it settles them, or it is writing).
  bool last_in_hand_settles(std::uint64_t page) const;
  void close(std::uint64_t page);
  // Whether a write is in hand, or one landed less than `gap` ago.
  bool writes_coming(Clock::duration gap) const;
  bool write_in_hand() const;
  bool wait_for_writes(Clock::time_point deadline);

  // ---- Changes not yet written.
  void changed(std::uint64_t page, std::uint64_t arrival);
  bool unwritten(std::uint64_t page) const;
  bool unwritten_anywhere() const;
  void forget_changes(std::uint64_t page);
  // The page's end is over: a change no write carried is named lost, or,
  // while a write of the page that came in after it is in hand, said to be
  // still being written and named only if that write does not carry it.
  void name_typed_last(std::uint64_t page);

  // The program's end, once the wind-up is over: waits for the writes in
  // hand (up to `allowance` past the deadline: one that waits for the key
  // gives up at the deadline, one that writes is not cut short), gives the
  // held texts a last try with the key (waited for within the deadline),
  // and names what is lost, and why. Whether the texts are lost.
  bool at_program_end(Clock::time_point deadline, Clock::duration allowance);

  // Whether the too-large refusal is logged already (tests).
  bool refusal_logged() const;

 private:
  // A write's end: `written` on a disk, `carried` its texts are on a disk
  // or held (not for texts refused for good).
  void landed(InHand& in_hand, std::uint64_t flush, bool written, bool carried = true);
  // Ends a write in hand once; whether it was in hand. mutex_ held.
  bool end_in_hand_locked(InHand& in_hand);
  // Wakes the waits and the callback after a change; no lock held.
  void wake();
  bool in_hand_of_locked(std::uint64_t page, bool last_only) const;
  bool earlier_in_hand_locked(std::uint64_t page) const;
  // After a write of `page` ended: a loss waiting on it is named, or let go.
  void settle_pending_loss(std::uint64_t page);
  void refuse_too_large(const DraftError& e, InHand& in_hand, std::uint64_t flush, std::uint64_t arrival);
  bool joined_refused_locked(std::uint64_t page) const;
  bool write_joined(std::uint64_t page);
  void release_turn();
  bool draft_files_present() const;
  // Texts of `at` and everything held from before it are on disk: what
  // waited for them to land (held writes' recordings) is let go.
  void texts_on_disk(HeldTexts::Mark at);
  // Why what is held could not be written at the program's end, when the
  // data key is the reason.
  std::optional<std::string> keychain_cause() const;

  const std::shared_ptr<DraftStore> draft_;
  const DataKey& key_;
  const std::shared_ptr<HeldTexts> held_;
  const Outside outside_;

  // The writes' turn.
  std::mutex turn_mutex_;
  std::condition_variable turn_free_;
  bool turn_taken_ = false;
  std::deque<Resume> turn_waiters_;

  // Everything else, under one lock.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_request_ = 1;
  std::uint64_t answered_request_ = 0;
  std::function<void()> callback_;
  // The writes in hand.
  std::vector<const InHand*> hands_;
  std::optional<Clock::time_point> latest_landing_;
  // Pages whose last write landed on a disk (with its arrival), came in
  // at all, or reached no disk; forgotten once their end is over.
  std::map<std::uint64_t, std::uint64_t> arrived_;
  std::set<std::uint64_t> came_;
  std::set<std::uint64_t> last_failed_;
  // By page: when its latest change not yet carried by a landed write came
  // in.
  std::map<std::uint64_t, std::uint64_t> changes_;
  // Ended pages whose typed-last change waits on a write in hand.
  std::set<std::uint64_t> pending_loss_;
  // Takes waiting for the writes of earlier pages, with their page.
  std::vector<std::pair<std::uint64_t, Resume>> earlier_waiters_;
  // Texts too large for any draft are logged once until a write lands.
  bool refusal_logged_ = false;
  // Held writes' "landed" callbacks, by the mark of their texts, run once
  // texts of that mark or a later one land.
  std::vector<std::pair<HeldTexts::Mark, std::function<void()>>> on_disk_later_;
  // The newest hand-over that, joined after the draft, no draft can hold:
  // no retry writes it until another hand-over comes.
  std::optional<HeldTexts::Mark> too_large_joined_;
};

}  // namespace talvio::desktop
