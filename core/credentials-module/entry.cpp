// The credential-store module's entry: the Secret Service store built into
// this module (core/src/providers/secret_service_store.cpp).
#include "providers/credential_module.hpp"

extern "C" __attribute__((visibility("default"))) const talvio::CredentialModule* talvio_credential_module() {
  static const talvio::CredentialModule table{
      talvio::CredentialModule::kVersion,
      &talvio::make_secret_service_store,
  };
  return &table;
}
