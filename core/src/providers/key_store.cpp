#include "providers/key_store.hpp"

namespace talvio {

std::string key_entry_user_name(KeyEntry entry) {
  if (entry.is_api_key()) return "api-key." + std::string(text_of(entry.group()));
  return entry == KeyEntry::history_key() ? "history-key" : "unsent-key";
}

std::string KeyError::message() const {
  switch (kind) {
    case Kind::Unavailable: return "no credential store is available on this system: " + text;
    case Kind::Refused: return "the credential store refused: " + text;
    case Kind::NotText: return "the stored API key is not text";
  }
  return {};
}

}  // namespace talvio
