// CredentialKeyStore as the rest of the program reaches it: each operation
// goes to the Secret Service store of the credential-store module, loaded
// and made on the first operation. Without the module every operation is
// KeyError "unavailable" with the reason, never "no key stored".
#include "providers/credential_key_store.hpp"

#include <mutex>

#include "providers/credential_module.hpp"
#include "util/own_module.hpp"

namespace talvio {

const CredentialModule* credential_module(std::string* why) {
  return own_module<CredentialModule>(kCredentialModuleFile, kCredentialModuleEntry, why);
}

CredentialKeyStore::CredentialKeyStore(std::string service_name, std::chrono::milliseconds timeout)
    : service_(std::move(service_name)), timeout_(timeout) {}

CredentialKeyStore::~CredentialKeyStore() = default;

Result<AccountSecrets*, KeyError> CredentialKeyStore::store() {
  std::call_once(made_, [this] {
    std::string why;
    if (const auto* module = credential_module(&why)) {
      store_ = module->make_store(service_, timeout_);
    } else {
      why_ = "the credential store module could not be loaded: " + why;
    }
  });
  if (!store_) return err(KeyError::unavailable(why_));
  return store_.get();
}

Result<std::optional<std::string>, KeyError> CredentialKeyStore::get(KeyEntry entry) {
  auto s = store();
  if (!s) return err(std::move(s).error());
  return (*s)->get(key_entry_user_name(entry));
}

Status<KeyError> CredentialKeyStore::set(KeyEntry entry, std::string_view bytes) {
  auto s = store();
  if (!s) return err(std::move(s).error());
  return (*s)->set(key_entry_user_name(entry), bytes);
}

Status<KeyError> CredentialKeyStore::remove(KeyEntry entry) {
  auto s = store();
  if (!s) return err(std::move(s).error());
  return (*s)->remove(key_entry_user_name(entry));
}

Result<bool, KeyError> CredentialKeyStore::exists(KeyEntry entry) {
  auto s = store();
  if (!s) return err(std::move(s).error());
  return (*s)->exists(key_entry_user_name(entry));
}

}  // namespace talvio
