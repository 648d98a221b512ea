// The error of the dictation core. Kept and Pending wrap an inner error and
// say where the recording went: kept on disk as unsent, or still held in
// memory under a pending id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "providers/key_store.hpp"
#include "providers/provider_error.hpp"
#include "store/store_errors.hpp"

namespace talvio {

struct DictationError {
  enum class Kind { Empty, NoRecording, Sending, MissingKey, Unreadable, Provider, KeyStore, Storage, Task, Kept, Pending };
  Kind kind = Kind::Empty;
  std::uint64_t pending_id = 0;          // NoRecording, Pending
  KeyGroup group = KeyGroup::OpenAi;     // MissingKey
  ProviderError provider{ProviderError::Kind::InvalidKey, {}};  // Provider
  KeyError key{KeyError::Kind::NotText, {}};                     // KeyStore
  UnsentError storage{UnsentError::Kind::NoRecording, {}, {}};  // Storage
  std::string text;                      // Task
  UnsentRecording kept{};                // Kept
  // Kept, Pending; Storage of a send that could keep its recording nowhere:
  // why the send failed.
  std::shared_ptr<const DictationError> inner;
  std::optional<std::string> kept_id;    // NoRecording, Sending of a kept id, as given
  // Storage: the recording could be kept nowhere and is held in memory,
  // listed with the kept ones.
  bool held = false;

  static DictationError empty() { return {}; }
  static DictationError no_recording(std::uint64_t id) {
    DictationError e;
    e.kind = Kind::NoRecording;
    e.pending_id = id;
    return e;
  }
  static DictationError no_kept_recording(std::string id) {
    DictationError e;
    e.kind = Kind::NoRecording;
    e.kept_id = std::move(id);
    return e;
  }
  // A send of a kept recording that another send has on its way.
  static DictationError already_sending(std::string id) {
    DictationError e;
    e.kind = Kind::Sending;
    e.kept_id = std::move(id);
    return e;
  }
  static DictationError missing_key(KeyGroup g) {
    DictationError e;
    e.kind = Kind::MissingKey;
    e.group = g;
    return e;
  }
  static DictationError unreadable() {
    DictationError e;
    e.kind = Kind::Unreadable;
    return e;
  }
  static DictationError from_provider(ProviderError p) {
    DictationError e;
    e.kind = Kind::Provider;
    e.provider = std::move(p);
    return e;
  }
  static DictationError from_key_store(KeyError k) {
    DictationError e;
    e.kind = Kind::KeyStore;
    e.key = std::move(k);
    return e;
  }
  static DictationError from_storage(UnsentError u) {
    DictationError e;
    e.kind = Kind::Storage;
    e.storage = std::move(u);
    return e;
  }
  static DictationError task(std::string t) {
    DictationError e;
    e.kind = Kind::Task;
    e.text = std::move(t);
    return e;
  }
  static DictationError kept_as(UnsentRecording r, DictationError inner_error) {
    DictationError e;
    e.kind = Kind::Kept;
    e.kept = std::move(r);
    e.inner = std::make_shared<const DictationError>(std::move(inner_error));
    return e;
  }
  // A send failed for `reason` and its recording could be kept nowhere
  // (`keep_failure`): it is held in memory, listed with the kept ones. The
  // error is the storage failure, with the send's reason beside it.
  static DictationError unkept(UnsentError keep_failure, std::optional<DictationError> reason) {
    DictationError e = from_storage(std::move(keep_failure));
    e.held = true;
    if (reason) e.inner = std::make_shared<const DictationError>(std::move(*reason));
    return e;
  }
  static DictationError pending(std::uint64_t id, DictationError inner_error) {
    DictationError e;
    e.kind = Kind::Pending;
    e.pending_id = id;
    e.inner = std::make_shared<const DictationError>(std::move(inner_error));
    return e;
  }

  std::string message() const {
    switch (kind) {
      case Kind::Empty: return "nothing was recorded";
      case Kind::NoRecording: return "there is no recording " + (kept_id ? *kept_id : std::to_string(pending_id));
      case Kind::Sending: return "the recording " + kept_id.value_or("") + " is already being sent";
      case Kind::MissingKey: return "no API key is stored for " + std::string(text_of(group));
      case Kind::Unreadable: return "the recording could not be read";
      case Kind::Provider: return provider.message();
      case Kind::KeyStore: return key.message();
      case Kind::Storage: return storage.message();
      case Kind::Task: return "a background task failed: " + text;
      case Kind::Kept:
      case Kind::Pending: return inner ? inner->message() : std::string();
    }
    return {};
  }
};

}  // namespace talvio
