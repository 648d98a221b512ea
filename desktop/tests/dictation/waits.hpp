// What the ends tests wait on: a credential store that answers only when
// the test lets it, and the program's log as it is written.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/diagnostics.hpp"
#include "providers/memory_key_store.hpp"

namespace talvio::desktop::dictation_suite {

// A credential store whose reads wait until the test lets them go.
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

// The program's log as it is written, for the moments a test waits for.
class LogWatch {
 public:
  LogWatch() {
    observe_log_for_tests([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    });
  }
  ~LogWatch() { observe_log_for_tests(nullptr); }
  bool saw(std::string_view part) {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
  }
  bool wait_for(std::string_view part) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& line) { return line.find(part) != std::string::npos; });
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace talvio::desktop::dictation_suite
