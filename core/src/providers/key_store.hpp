// The credential-store access shared by every part of the program that needs
// a secret: the API key of each key group and the two data keys of the
// sealed files. One thread-safe object, shared through std::shared_ptr.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "providers/provider.hpp"
#include "util/result.hpp"

namespace talvio {

// Which secret is meant: values 0-4 are the API keys of the key groups in
// their order, 5 the history data key, 6 the unsent data key.
class KeyEntry {
 public:
  static KeyEntry api_key(KeyGroup group) { return KeyEntry(static_cast<std::uint8_t>(group)); }
  static KeyEntry history_key() { return KeyEntry(5); }
  static KeyEntry unsent_key() { return KeyEntry(6); }

  std::uint8_t value() const { return value_; }
  bool is_api_key() const { return value_ < 5; }
  // Only meaningful when is_api_key().
  KeyGroup group() const { return static_cast<KeyGroup>(value_); }
  bool operator==(const KeyEntry&) const = default;

 private:
  explicit KeyEntry(std::uint8_t value) : value_(value) {}
  std::uint8_t value_;
};

// "api-key.openai" … "api-key.anthropic", "history-key", "unsent-key".
std::string key_entry_user_name(KeyEntry entry);

struct KeyError {
  enum class Kind { Unavailable, Refused, NotText };
  Kind kind;
  std::string text;  // carried by Unavailable and Refused

  static KeyError unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }
  // How the text of a credential store that gave no answer in time (it
  // hangs, or is frozen) begins, and whether this is that failure.
  static constexpr std::string_view kNoAnswer = "the credential service did not answer";
  bool unanswered() const { return kind == Kind::Unavailable && text.rfind(kNoAnswer, 0) == 0; }
  static KeyError refused(std::string text) { return {Kind::Refused, std::move(text)}; }
  static KeyError not_text() { return {Kind::NotText, {}}; }

  // "no credential store is available on this system: {}", …
  std::string message() const;
  bool operator==(const KeyError&) const = default;
};

class KeyStore {
 public:
  using Read = Result<std::optional<std::string>, KeyError>;
  // A read as a job gives it: the read, or what the job threw, described.
  using ReadOutcome = Result<Read, std::string>;
  // Runs a blocking job on a pool of the caller's.
  using Post = std::function<void(std::function<void()> job)>;
  using Later = std::function<void(ReadOutcome)>;

  virtual ~KeyStore() = default;
  // The stored bytes, std::nullopt when there is no such entry.
  virtual Read get(KeyEntry entry) = 0;
  // get, without holding the caller's thread: `done` runs once, on a thread
  // of `post`'s pool (or of the read it joined), and must not block. The
  // caller keeps the store alive until it ran.
  virtual void read_later(KeyEntry entry, const Post& post, Later done);
  virtual Status<KeyError> set(KeyEntry entry, std::string_view bytes) = 0;
  // Removing a missing entry is success.
  virtual Status<KeyError> remove(KeyEntry entry) = 0;
  virtual Result<bool, KeyError> exists(KeyEntry entry) = 0;
};

using KeyStorePtr = std::shared_ptr<KeyStore>;

// The typed key with white space (Unicode White_Space) removed at both ends;
// nothing when nothing is left.
std::optional<std::string> normalize_api_key(std::string_view typed);

// Stores an already normalised key as the group's API key.
Status<KeyError> store_api_key(KeyStore& store, KeyGroup group, std::string_view key);

// The group's API key, trimmed; nothing when there is no entry or it holds
// only white space (so a key given out is never empty); NotText when the
// stored bytes are not UTF-8. Every reader of an API key goes through it,
// or through api_key_of with what it read.
Result<std::optional<std::string>, KeyError> read_api_key(KeyStore& store, KeyGroup group);
Result<std::optional<std::string>, KeyError> api_key_of(KeyStore::Read stored);

}  // namespace talvio
