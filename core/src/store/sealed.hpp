// Sealed files: the encrypted container of the history, the draft and the
// kept recordings, and the data keys they are sealed with.
//
// Layout (raw bytes, no length or version fields):
//   0-3      "TLV1"
//   4-15     a fresh random 96-bit nonce
//   16..-16  AES-256-GCM ciphertext (as long as the plaintext)
//   last 16  the GCM tag
// The associated data is the magic "TLV1". A sealed file is exactly
// kSealedOverhead bytes longer than its plaintext.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/key_store.hpp"
#include "store/seal_error.hpp"
#include "util/result.hpp"

namespace talvio {

inline constexpr std::string_view kSealMagic = "TLV1";
inline constexpr std::size_t kSealNonceLen = 12;
inline constexpr std::size_t kSealTagLen = 16;
// Magic and nonce.
inline constexpr std::size_t kSealedHeaderLen = 16;
inline constexpr std::size_t kSealedOverhead = kSealedHeaderLen + kSealTagLen;
inline constexpr std::size_t kDataKeyLen = 32;

using DataKeyBytes = std::array<std::uint8_t, kDataKeyLen>;

// One data key in the credential store, fetched (or created) once and then
// cached for the life of the process. Copies share the cache, so every
// holder of one kind of data sees the same key and at most one key is ever
// created, however many threads ask at once.
//
// One ask at a time: whoever needs the key while an ask is in flight waits
// for that ask and takes its outcome, a failure included, instead of asking
// again after it (a frozen keyring would otherwise cost one bound per
// waiter, one after the other); a later need asks afresh. Waiters are either
// threads (get, get_within, and seal and open through them) or callbacks
// (when_answered), which hold no thread at all while they wait.
//
// Keeping what the user made must not hang on the credential store at the
// moment it is needed (a locked, killed or frozen keyring at the end of a
// session): the key is fetched ahead (prefetch), an end asks with a bound
// (get_within), and once the end has begun (fail_fast) every wait for an
// answer ends at the end's deadline and one failure answers every later ask
// at once, instead of each waiting seconds for a keyring that will not
// answer. The credential store is asked on a helper thread, so that a
// waiter can give up on it: a frozen store holds that thread, not the
// waiter.
class DataKey {
 public:
  using Clock = std::chrono::steady_clock;
  // What a waiter without a thread is told: none when the key is at hand
  // (cached), else the failure of the ask it waited for.
  using Answered = std::function<void(std::optional<SealError> failure)>;

  DataKey(KeyStorePtr store, KeyEntry entry);

  // The key; with `create`, a new random key is made and stored when the
  // credential store holds none. A stored value of the wrong length is never
  // replaced. Waits for an ask already in flight rather than asking twice;
  // without a bound until fail_fast gives one.
  Result<DataKeyBytes, SealError> get(bool create) const;

  // get, for its effect: the key is cached for every later seal and open.
  // Costs nothing once cached.
  Status<SealError> prefetch(bool create) const;

  // get, answering no later than `deadline` (or the bound fail_fast set,
  // if that is sooner): when the credential store has not answered in time
  // the answer is no_answer_in_time(); the ask is left to finish, and a key
  // it brings later still fills the cache. An ask already in flight is
  // waited for (within the same deadline), not repeated.
  Result<DataKeyBytes, SealError> get_within(bool create, Clock::time_point deadline) const;

  // The wait of get, holding no thread: `answered` runs once, with the
  // outcome of the ask in flight (begun now when none is). It runs at once,
  // on this thread, when the answer is known already (the key cached, or a
  // failure remembered since fail_fast); otherwise on the thread that
  // settles the ask, or that gives up on it at fail_fast's bound, so it
  // must not block (it posts). An ask that answered with no key (none
  // stored, or one of the wrong length) answers it too, unless `create`
  // and that ask did not create: then the next ask does. The ticket
  // forgets the wait (0: answered already).
  std::uint64_t when_answered(bool create, Answered answered) const;
  // Forgets a wait not answered yet: true when it was waiting (its
  // `answered` then never runs).
  bool forget(std::uint64_t ticket) const;

  // The give-up switch, for the end of the program; it cannot be turned off.
  // From now on every wait for the credential store ends by `deadline` at
  // the latest (waits under way included: they are woken to see it), and a
  // credential-store failure (an error, or no answer in time) is
  // remembered: every later get, get_within, seal or open without a cached
  // key fails at once with it, never asking the credential store again, and
  // every waiter is woken with it. A cached key keeps working.
  void fail_fast(Clock::time_point deadline = Clock::time_point::max()) const;

  // Whether the key is in the cache (no ask needed).
  bool cached() const;
  // When the ask in flight began; none when none is.
  std::optional<Clock::time_point> asking_since() const;
  // How many wait for the ask in flight, threads and callbacks (tests).
  std::size_t waiters() const;
  // The failure remembered since fail_fast, if one came.
  std::optional<SealError> remembered_failure() const;

  KeyEntry entry() const { return entry_; }

  // The failure of a get_within whose deadline passed first.
  static SealError no_answer_in_time();

  // What the seals and opens of this key get on this thread while one
  // lives, instead of asking the credential store (which they then never
  // do): the key when it is at hand; otherwise `given` (the answer a wait
  // without a thread brought), or, without one, a failure noted as missed
  // (the work needs the key, which is not at hand). Work run under one may
  // be run again once the key's ask has answered (store/key_wait.hpp).
  class Scope {
   public:
    explicit Scope(const DataKey& key, std::optional<SealError> given = std::nullopt);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    bool missed() const { return missed_; }
    // Whether the first seal or open that missed the key would have made
    // one (a seal does, an open does not).
    bool missed_create() const { return missed_create_; }

   private:
    friend class DataKey;
    const void* cache_;
    std::optional<SealError> given_;
    bool missed_ = false;
    bool missed_create_ = false;
    Scope* outer_;
  };

 private:
  // One ask of the credential store, on its helper thread.
  struct Ask {
    bool create = false;
    Clock::time_point began = Clock::now();
    bool done = false;
    std::optional<Result<DataKeyBytes, SealError>> result;
    std::exception_ptr fault;  // the random source or memory failed
  };
  struct Listener {
    std::uint64_t ticket;
    bool create;
    Answered answered;
  };
  // Listeners taken out of the cache to be answered, with no lock held.
  struct Answers {
    std::vector<Listener> listeners;
    std::optional<SealError> failure;
    void deliver();
  };
  struct Cache {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<DataKeyBytes> key;
    std::shared_ptr<Ask> asking;  // the ask in flight
    // The waiters without a thread, all of them waiting for the ask in
    // flight (or for the next one, to make the key).
    std::vector<Listener> listeners;
    std::uint64_t next_ticket = 1;
    std::size_t threads_waiting = 0;  // in get or get_within
    bool watching = false;  // a helper gives the listeners fail_fast's bound
    bool fail_fast = false;
    Clock::time_point bound = Clock::time_point::max();  // set by fail_fast
    std::optional<SealError> failure;  // remembered only once fail_fast is on
  };
  // get and get_within.
  Result<DataKeyBytes, SealError> answer(bool create, Clock::time_point deadline) const;
  // The answer of the innermost Scope of this key on this thread, if any.
  std::optional<Result<DataKeyBytes, SealError>> scoped(bool create) const;
  // Whether a cached key or a remembered failure answers without an ask.
  std::optional<Result<DataKeyBytes, SealError>> known_locked() const;
  // Waits for a change at most until `deadline` or the bound; false once
  // that has passed. The lock held.
  bool wait_locked(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) const;
  // The credential-store calls, with no lock held.
  Result<DataKeyBytes, SealError> ask_store(bool create) const;
  // Begins an ask on a helper thread (the lock held); none when no thread
  // could be had.
  std::shared_ptr<Ask> begin_ask_locked(bool create) const;
  // Takes an ask's outcome into the cache (the lock held), wakes the
  // waiters and takes out the listeners it answers; those that wait for a
  // key to be made get a new ask.
  Answers settle_locked(const Ask& ask, const Result<DataKeyBytes, SealError>* outcome) const;
  // Every listener, with `failure`.
  Answers answer_all_locked(std::optional<SealError> failure) const;
  // A wait whose deadline passed; at the end its failure is remembered and
  // answers every listener too.
  Result<DataKeyBytes, SealError> timed_out_locked(Answers& answers) const;
  // Gives the listeners fail_fast's bound (the lock held).
  void watch_bound_locked() const;
  void watch_bound() const;

  KeyStorePtr store_;
  KeyEntry entry_;
  std::shared_ptr<Cache> cache_;
};

// The complete sealed file of `plaintext`; creates the data key when none
// is stored yet.
Result<std::string, SealError> seal(const DataKey& key, std::string_view plaintext);

// The plaintext of a sealed file. Never creates a key; a file too short to
// hold the header or with a foreign magic is refused before the key is
// looked up.
Result<std::string, SealError> open_sealed(const DataKey& key, std::string_view sealed);

// Fills `out` from the system random source. The source is treated as
// unable to fail: if it does, this throws, abandoning the whole operation
// rather than writing data under a non-random key or nonce.
void system_random(std::uint8_t* out, std::size_t len);

}  // namespace talvio
