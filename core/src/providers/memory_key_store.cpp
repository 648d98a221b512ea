/*
 * Keeps secrets in an array with one optional slot per KeyEntry value, so values 0 to 6 index it
 * directly and an empty slot means no entry. The interface calls take the mutex, ask failure_for
 * whether the injected failure applies, and touch the slot only when it does not. put, erase and
 * peek take the same mutex but skip that question, so entries can be prepared or inspected while a
 * failure is injected.
 */
#include "providers/memory_key_store.hpp"

namespace talvio {

// Neither this text nor the next begins with KeyError::kNoAnswer, so unanswered() is false for
// both although their kind is Unavailable.
KeyError MemoryKeyStore::locked_error() { return KeyError::unavailable("the keyring is locked"); }
KeyError MemoryKeyStore::unavailable_error() {
  return KeyError::unavailable("the credential service is not running");
}
KeyError MemoryKeyStore::refused_error() { return KeyError::refused("writing is not allowed"); }

// Reads failure_ without locking, so the caller must already hold mutex_; a std::mutex must not be
// locked twice by one thread.
std::optional<KeyError> MemoryKeyStore::failure_for(bool write) const {
  switch (failure_) {
    case Failure::None: return std::nullopt;
    case Failure::Locked: return locked_error();
    case Failure::Unavailable: return unavailable_error();
    case Failure::RefuseWrites: return write ? std::optional(refused_error()) : std::nullopt;
  }
  return std::nullopt;
}

Result<std::optional<std::string>, KeyError> MemoryKeyStore::get(KeyEntry entry) {
  // Counted before the failure check, so a read that fails counts too.
  ++gets_;
  std::lock_guard lock(mutex_);
  if (auto f = failure_for(false)) return err(std::move(*f));
  return entries_[entry.value()];
}

Status<KeyError> MemoryKeyStore::set(KeyEntry entry, std::string_view bytes) {
  ++sets_;
  std::lock_guard lock(mutex_);
  if (auto f = failure_for(true)) return err(std::move(*f));
  entries_[entry.value()] = std::string(bytes);
  return {};
}

Status<KeyError> MemoryKeyStore::remove(KeyEntry entry) {
  std::lock_guard lock(mutex_);
  if (auto f = failure_for(true)) return err(std::move(*f));
  entries_[entry.value()].reset();
  return {};
}

Result<bool, KeyError> MemoryKeyStore::exists(KeyEntry entry) {
  std::lock_guard lock(mutex_);
  if (auto f = failure_for(false)) return err(std::move(*f));
  return entries_[entry.value()].has_value();
}

void MemoryKeyStore::inject(Failure failure) {
  std::lock_guard lock(mutex_);
  failure_ = failure;
}

void MemoryKeyStore::put(KeyEntry entry, std::string bytes) {
  std::lock_guard lock(mutex_);
  entries_[entry.value()] = std::move(bytes);
}

void MemoryKeyStore::erase(KeyEntry entry) {
  std::lock_guard lock(mutex_);
  entries_[entry.value()].reset();
}

std::optional<std::string> MemoryKeyStore::peek(KeyEntry entry) const {
  std::lock_guard lock(mutex_);
  return entries_[entry.value()];
}

}  // namespace talvio
