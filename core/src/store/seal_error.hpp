// The error of sealing and opening sealed files (AES-256-GCM with a data key
// from the credential store).
#pragma once

#include <string>

#include "providers/key_store.hpp"

namespace talvio {

struct SealError {
  enum class Kind { KeyStore, MissingKey, WrongKeyLength, Undecryptable };
  Kind kind;
  KeyError key_error{KeyError::Kind::NotText, {}};  // KeyStore only

  static SealError key_store(KeyError e) { return {Kind::KeyStore, std::move(e)}; }
  static SealError missing_key() { return {Kind::MissingKey}; }
  static SealError wrong_key_length() { return {Kind::WrongKeyLength}; }
  static SealError undecryptable() { return {Kind::Undecryptable}; }

  std::string message() const {
    switch (kind) {
      case Kind::KeyStore: return key_error.message();
      case Kind::MissingKey: return "the key for this data is missing from the credential store";
      case Kind::WrongKeyLength: return "the stored key has the wrong length";
      case Kind::Undecryptable: return "the data cannot be decrypted";
    }
    return {};
  }
  bool operator==(const SealError&) const = default;
};

}  // namespace talvio
