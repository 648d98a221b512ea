// A credential store whose reads wait until the test lets them go: a
// keyring frozen, then answering (or failing as a locked one does). Shared
// by the suites that freeze the keyring under the program.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "providers/memory_key_store.hpp"

namespace talvio::testing {

class GatedKeyStore final : public KeyStore {
 public:
  Result<std::optional<std::string>, KeyError> get(KeyEntry entry) override {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    lock.unlock();
    return inner_.get(entry);
  }
  Status<KeyError> set(KeyEntry entry, std::string_view bytes) override { return inner_.set(entry, bytes); }
  Status<KeyError> remove(KeyEntry entry) override { return inner_.remove(entry); }
  Result<bool, KeyError> exists(KeyEntry entry) override { return inner_.exists(entry); }

  void wait_asked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return asked_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Reads wait again from now on (the keyring frozen once more).
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    asked_ = 0;
  }
  void put(KeyEntry entry, std::string bytes) { inner_.put(entry, std::move(bytes)); }
  // How many reads were asked for since the last close.
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // Lets the waiting reads go, failing as a locked keyring does.
  void open_locked() {
    inner_.inject(MemoryKeyStore::Failure::Locked);
    open();
  }

 private:
  MemoryKeyStore inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  bool open_ = false;
};

}  // namespace talvio::testing
