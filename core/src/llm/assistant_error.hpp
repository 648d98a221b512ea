// The error of the AI actions.
#pragma once

#include <string>

#include "providers/key_store.hpp"
#include "providers/provider_error.hpp"

namespace talvio {

// Holds one failure of an AI action as a kind plus the detail that belongs to it. message()
// switches on the kind and reads only the matching field, so whoever sets the kind must fill that
// field too: MissingKey with `group` left alone would name the OpenAi group.
struct AssistantError {
  enum class Kind { NoText, Declined, MissingKey, Provider, KeyStore, Task };
  Kind kind = Kind::NoText;
  KeyGroup group = KeyGroup::OpenAi;                            // MissingKey
  ProviderError provider{ProviderError::Kind::InvalidKey, {}};  // Provider
  KeyError key{KeyError::Kind::NotText, {}};                     // KeyStore
  std::string text;                                              // Task

  std::string message() const {
    switch (kind) {
      case Kind::NoText: return "there is no text";
      case Kind::Declined: return "sending to a service is declined";
      case Kind::MissingKey: return "no API key is stored for " + std::string(text_of(group));
      case Kind::Provider: return provider.message();
      case Kind::KeyStore: return key.message();
      case Kind::Task: return "a background task failed: " + text;
    }
    return {};
  }
};

}  // namespace talvio
