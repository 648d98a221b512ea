// The credential store over the Secret Service lives in a module of its own
// (libtalvio-credentials.so) with libsecret and its libraries (GIO among
// them), loaded the first time a key is read, written or checked.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "providers/key_store.hpp"

namespace talvio {

// The secrets of one service by account name ("api-key.openai",
// "history-key", ...): the KeyStore operations with the entry already named.
class AccountSecrets {
 public:
  virtual ~AccountSecrets() = default;
  virtual Result<std::optional<std::string>, KeyError> get(const std::string& account) = 0;
  virtual Status<KeyError> set(const std::string& account, std::string_view bytes) = 0;
  virtual Status<KeyError> remove(const std::string& account) = 0;
  virtual Result<bool, KeyError> exists(const std::string& account) = 0;
};

// Built into the module: the secrets over the Secret Service (the behaviour
// CredentialKeyStore documents).
std::unique_ptr<AccountSecrets> make_secret_service_store(std::string service_name,
                                                          std::chrono::milliseconds timeout);

// The module's one exported symbol gives this table.
struct CredentialModule {
  static constexpr int kVersion = 1;
  int version = kVersion;
  std::unique_ptr<AccountSecrets> (*make_store)(std::string, std::chrono::milliseconds) = nullptr;
};

inline constexpr const char* kCredentialModuleFile = "libtalvio-credentials.so";
inline constexpr const char* kCredentialModuleEntry = "talvio_credential_module";

// The loaded module, or nullptr with `why` set when it cannot be loaded.
// Loads once; later calls give the same answer.
const CredentialModule* credential_module(std::string* why = nullptr);

}  // namespace talvio
