/*
 * Names the entries of the credential store and turns stored or typed bytes into usable API keys.
 * store_api_key writes the key exactly as given, while read_api_key passes what it reads through
 * api_key_of, which checks and trims it.
 */
#include "providers/key_store.hpp"

#include "runtime/runtime.hpp"

#include "text/unicode.hpp"
#include "text/utf8.hpp"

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

std::optional<std::string> normalize_api_key(std::string_view typed) {
  std::string_view trimmed = text::trim(typed);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Status<KeyError> store_api_key(KeyStore& store, KeyGroup group, std::string_view key) {
  return store.set(KeyEntry::api_key(group), key);
}

// The posted work holds a plain pointer to this store, so the store must outlive it. An exception
// from get becomes an error outcome; done runs outside the try, so its own exceptions are not
// caught here.
void KeyStore::read_later(KeyEntry entry, const Post& post, Later done) {
  post([this, entry, done = std::move(done)] {
    std::optional<ReadOutcome> outcome;
    try {
      outcome.emplace(get(entry));
    } catch (...) {
      outcome.emplace(err(describe_exception(std::current_exception())));
    }
    done(std::move(*outcome));
  });
}

Result<std::optional<std::string>, KeyError> read_api_key(KeyStore& store, KeyGroup group) {
  return api_key_of(store.get(KeyEntry::api_key(group)));
}

// A failed read stays an error, while a missing entry and one that is blank after trimming both
// give an empty optional.
Result<std::optional<std::string>, KeyError> api_key_of(KeyStore::Read stored) {
  if (!stored.ok()) return err(std::move(stored).error());
  if (!stored->has_value()) return std::optional<std::string>();
  const std::string& bytes = **stored;
  if (!text::is_valid_utf8(bytes)) return err(KeyError::not_text());
  return normalize_api_key(bytes);
}

}  // namespace talvio
