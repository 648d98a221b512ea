// The KeyStore over the desktop's credential store (the Secret Service on
// D-Bus, through libsecret). Each entry is one item with the attributes
// service = the application identifier and account = the entry's user name
// ("api-key.openai", "history-key", ...); its secret is the stored bytes.
//
// Two properties matter more than anything else here:
//   - A locked keyring, a missing Secret Service or a refused unlock is a
//     KeyError, never "no key stored". A locked collection answers a search
//     with nothing, exactly like an absent entry; taking that for absence
//     would create a fresh data key and make every sealed file unreadable.
//   - Every call is bounded: each operation runs with a deadline and is
//     cancelled when it passes (a Secret Service that wants to show a
//     prompt would otherwise wait forever).
// No prompt is ever shown: a locked keyring is reported, not unlocked.
//
// One connection to the Secret Service (bus connection and encrypted
// session) is kept open for all operations, which run one at a time;
// opening it anew was most of the cost of each key read. Nothing else is
// kept: no secret, item or lock state, so each operation sees the keyring as
// it is now. A kept connection that fails (the daemon restarted, the bus
// dropped it) is replaced and the operation tried once more.
//
// The Secret Service side is a module loaded on the first operation
// (credential_module.hpp), so a start that touches no key maps no libsecret.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "providers/key_store.hpp"

namespace talvio {

class AccountSecrets;

class CredentialKeyStore : public KeyStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(10);

  // Touches nothing; the service is reached by each operation.
  explicit CredentialKeyStore(std::string service_name,
                              std::chrono::milliseconds timeout = kDefaultTimeout);
  ~CredentialKeyStore() override;

  Result<std::optional<std::string>, KeyError> get(KeyEntry entry) override;
  Status<KeyError> set(KeyEntry entry, std::string_view bytes) override;
  Status<KeyError> remove(KeyEntry entry) override;
  Result<bool, KeyError> exists(KeyEntry entry) override;

  const std::string& service_name() const { return service_; }

 private:
  // The module's store, made on the first operation.
  Result<AccountSecrets*, KeyError> store();

  std::string service_;
  std::chrono::milliseconds timeout_;
  std::once_flag made_;
  std::unique_ptr<AccountSecrets> store_;
  std::string why_;
};

}  // namespace talvio
