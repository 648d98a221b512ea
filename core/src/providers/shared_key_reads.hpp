// The credential store as the program's parts share it: reads of one entry
// that overlap make one ask of the store, and its answer (a failure too,
// "did not answer" included) goes to everyone who came while it was under
// way. A frozen keyring then costs a burst of callers one bound, not one
// bound each after the other (the store answers one ask at a time).
//
// A write of an entry ends the sharing of the read under way: a read that
// comes after the write began asks anew, so it never gets the bytes the
// write replaced.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "providers/key_store.hpp"

namespace talvio {

class SharedKeyReads final : public KeyStore, public std::enable_shared_from_this<SharedKeyReads> {
 public:
  static std::shared_ptr<SharedKeyReads> over(KeyStorePtr inner);

  // Joins the read of `entry` under way, or asks on this thread.
  Read get(KeyEntry entry) override;
  // Joins the read of `entry` under way, or posts one.
  void read_later(KeyEntry entry, const Post& post, Later done) override;
  Status<KeyError> set(KeyEntry entry, std::string_view bytes) override;
  Status<KeyError> remove(KeyEntry entry) override;
  Result<bool, KeyError> exists(KeyEntry entry) override { return inner_->exists(entry); }

  // How many reads of the store are under way now, and how many callers
  // wait on them (tests).
  std::size_t under_way() const;
  std::size_t waiters() const;

 private:
  explicit SharedKeyReads(KeyStorePtr inner) : inner_(std::move(inner)) {}

  struct Flight {
    bool done = false;
    std::optional<ReadOutcome> outcome;
    std::exception_ptr fault;  // what the store's read threw
    std::vector<Later> waiting;
    std::size_t blocked = 0;  // callers of get waiting on it
  };
  // The read of `entry` that a caller coming now joins, or none. mutex_ held.
  std::shared_ptr<Flight> joinable_locked(KeyEntry entry) const;
  std::shared_ptr<Flight> begin_locked(KeyEntry entry);
  // Asks the store and answers everyone who joined.
  void lead(KeyEntry entry, const std::shared_ptr<Flight>& flight);
  void finish(KeyEntry entry, const std::shared_ptr<Flight>& flight, ReadOutcome outcome, std::exception_ptr fault);
  // A write of `entry` begins: no later read joins one begun before it.
  void written(KeyEntry entry);

  const KeyStorePtr inner_;
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::uint8_t, std::shared_ptr<Flight>> flights_;
};

}  // namespace talvio
