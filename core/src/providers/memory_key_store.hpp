// An in-memory KeyStore for tests, with failure injection: it can behave
// like a locked keyring, a missing credential service, or a store that
// refuses writes, and it counts the calls it receives.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "providers/key_store.hpp"

namespace talvio {

class MemoryKeyStore : public KeyStore {
 public:
  enum class Failure {
    None,
    // Every operation fails as a locked keyring does (Unavailable).
    Locked,
    // Every operation fails as when no credential service runs (Unavailable).
    Unavailable,
    // Reads work; set and remove are refused (Refused).
    RefuseWrites,
  };

  Result<std::optional<std::string>, KeyError> get(KeyEntry entry) override;
  Status<KeyError> set(KeyEntry entry, std::string_view bytes) override;
  Status<KeyError> remove(KeyEntry entry) override;
  Result<bool, KeyError> exists(KeyEntry entry) override;

  void inject(Failure failure);

  // Direct access that bypasses the injected failure and the counters: what
  // another program changing the credential store would do.
  void put(KeyEntry entry, std::string bytes);
  void erase(KeyEntry entry);
  std::optional<std::string> peek(KeyEntry entry) const;

  // Calls received through the KeyStore interface.
  int get_calls() const { return gets_.load(); }
  int set_calls() const { return sets_.load(); }

  static KeyError locked_error();
  static KeyError unavailable_error();
  static KeyError refused_error();

 private:
  std::optional<KeyError> failure_for(bool write) const;

  mutable std::mutex mutex_;
  std::array<std::optional<std::string>, 7> entries_;
  Failure failure_ = Failure::None;
  std::atomic<int> gets_{0};
  std::atomic<int> sets_{0};
};

}  // namespace talvio
