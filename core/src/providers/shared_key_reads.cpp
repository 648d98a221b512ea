/*
 * Lets overlapping reads of one entry share a single call to the inner store. The first caller
 * lists a Flight in flights_ and reads, on its own thread or in a posted job; later callers block
 * on it or leave a callback. finish then records the outcome and answers them. mutex_ guards the
 * map and the flights, and is free while the inner store or a callback runs.
 */
#include "providers/shared_key_reads.hpp"

#include "runtime/runtime.hpp"

namespace talvio {

std::shared_ptr<SharedKeyReads> SharedKeyReads::over(KeyStorePtr inner) {
  // The constructor is private, and read_later needs shared ownership for shared_from_this.
  return std::shared_ptr<SharedKeyReads>(new SharedKeyReads(std::move(inner)));
}

std::shared_ptr<SharedKeyReads::Flight> SharedKeyReads::joinable_locked(KeyEntry entry) const {
  auto found = flights_.find(entry.value());
  return found == flights_.end() ? nullptr : found->second;
}

std::shared_ptr<SharedKeyReads::Flight> SharedKeyReads::begin_locked(KeyEntry entry) {
  auto flight = std::make_shared<Flight>();
  flights_[entry.value()] = flight;
  return flight;
}

KeyStore::Read SharedKeyReads::get(KeyEntry entry) {
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(mutex_);
    if (auto joined = joinable_locked(entry)) {
      ++joined->blocked;
      // All flights share answered_, so a wake-up may be meant for another entry; the flag tells.
      answered_.wait(lock, [&] { return joined->done; });
      --joined->blocked;
      if (joined->fault) std::rethrow_exception(joined->fault);
      // A failure reported by the store is itself a Read, so it counts as ok here and is passed
      // on.
      if (joined->outcome->ok()) return joined->outcome->value();
      // The read under way was lost (its job dropped): this one asks itself.
    }
    flight = begin_locked(entry);
  }
  std::optional<Read> read;
  try {
    read.emplace(inner_->get(entry));
  } catch (...) {
    // Answers the joined callers before the exception leaves; otherwise they would wait forever.
    finish(entry, flight, err(describe_exception(std::current_exception())), std::current_exception());
    throw;
  }
  finish(entry, flight, *read, nullptr);
  return std::move(*read);
}

void SharedKeyReads::read_later(KeyEntry entry, const Post& post, Later done) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(mutex_);
    if (auto joined = joinable_locked(entry)) {
      joined->waiting.push_back(std::move(done));
      return;
    }
    flight = begin_locked(entry);
    flight->waiting.push_back(std::move(done));
  }
  // The job answers its flight once, run or dropped unrun (a pool that
  // stopped): a flight nobody answers would hold every later read.
  struct Lead {
    Lead(std::shared_ptr<SharedKeyReads> s, KeyEntry e, std::shared_ptr<Flight> f)
        : self(std::move(s)), entry(e), flight(std::move(f)) {}
    Lead(const Lead&) = delete;
    Lead& operator=(const Lead&) = delete;
    std::shared_ptr<SharedKeyReads> self;
    KeyEntry entry;
    std::shared_ptr<Flight> flight;
    bool ran = false;
    ~Lead() {
      if (ran) return;
      try {
        self->finish(entry, flight, err(std::string("the read of the credential store was dropped")), nullptr);
      } catch (...) {
      }
    }
  };
  // Copies of the job share one Lead, so its destructor runs only when the last copy is gone.
  auto lead = std::make_shared<Lead>(shared_from_this(), entry, flight);
  try {
    post([lead] {
      lead->ran = true;
      lead->self->lead(lead->entry, lead->flight);
    });
  } catch (...) {
    // Keeps the destructor from answering the flight a second time.
    lead->ran = true;
    finish(entry, flight, err(describe_exception(std::current_exception())), nullptr);
  }
}

void SharedKeyReads::lead(KeyEntry entry, const std::shared_ptr<Flight>& flight) {
  std::optional<ReadOutcome> outcome;
  std::exception_ptr fault;
  try {
    outcome.emplace(inner_->get(entry));
  } catch (...) {
    fault = std::current_exception();
    outcome.emplace(err(describe_exception(fault)));
  }
  finish(entry, flight, std::move(*outcome), fault);
}

void SharedKeyReads::finish(KeyEntry entry, const std::shared_ptr<Flight>& flight, ReadOutcome outcome,
                            std::exception_ptr fault) {
  std::vector<Later> waiting;
  {
    std::lock_guard lock(mutex_);
    flight->done = true;
    flight->outcome.emplace(outcome);
    flight->fault = fault;
    // Callbacks are taken out under the lock but run after it, so one may start another read
    // without deadlock.
    waiting.swap(flight->waiting);
    auto found = flights_.find(entry.value());
    // After a write, a newer read may be listed under this entry; the older one must not remove
    // it.
    if (found != flights_.end() && found->second == flight) flights_.erase(found);
  }
  answered_.notify_all();
  for (auto& done : waiting) {
    try {
      done(outcome);
    } catch (...) {
      // One waiter's failure is its own; the others are still answered.
    }
  }
}

void SharedKeyReads::written(KeyEntry entry) {
  std::lock_guard lock(mutex_);
  // Only unlists the flight: callers who already joined still get its answer.
  flights_.erase(entry.value());
}

Status<KeyError> SharedKeyReads::set(KeyEntry entry, std::string_view bytes) {
  written(entry);
  return inner_->set(entry, bytes);
}

Status<KeyError> SharedKeyReads::remove(KeyEntry entry) {
  written(entry);
  return inner_->remove(entry);
}

std::size_t SharedKeyReads::under_way() const {
  std::lock_guard lock(mutex_);
  return flights_.size();
}

std::size_t SharedKeyReads::waiters() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // One flight with two callbacks and one blocked get counts 3; a get doing the read itself is not
  // counted.
  for (const auto& [entry, flight] : flights_) n += flight->waiting.size() + flight->blocked;
  return n;
}

}  // namespace talvio
