// Sealed files: the encrypted container of the history, the draft and the
// kept recordings, and the data keys they are sealed with.
//
// Layout (raw bytes, no length or version fields):
//   0-3      "TLV1"
//   4-15     a fresh random 96-bit nonce
//   16..-16  AES-256-GCM ciphertext (as long as the plaintext)
//   last 16  the GCM tag
// The associated data is the magic "TLV1". A sealed file is exactly
// kSealedOverhead bytes longer than its plaintext.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "providers/key_store.hpp"
#include "store/seal_error.hpp"
#include "util/result.hpp"

namespace talvio {

inline constexpr std::string_view kSealMagic = "TLV1";
inline constexpr std::size_t kSealNonceLen = 12;
inline constexpr std::size_t kSealTagLen = 16;
// Magic and nonce.
inline constexpr std::size_t kSealedHeaderLen = 16;
inline constexpr std::size_t kSealedOverhead = kSealedHeaderLen + kSealTagLen;
inline constexpr std::size_t kDataKeyLen = 32;

using DataKeyBytes = std::array<std::uint8_t, kDataKeyLen>;

// One data key in the credential store, fetched (or created) once and then
// cached for the life of the process. Copies share the cache, so every
// holder of one kind of data sees the same key and at most one key is ever
// created, however many threads ask at once.
class DataKey {
 public:
  DataKey(KeyStorePtr store, KeyEntry entry);

  // The key; with `create`, a new random key is made and stored when the
  // credential store holds none. A stored value of the wrong length is never
  // replaced.
  Result<DataKeyBytes, SealError> get(bool create) const;

  KeyEntry entry() const { return entry_; }

 private:
  struct Cache {
    std::mutex mutex;
    std::optional<DataKeyBytes> key;
  };
  KeyStorePtr store_;
  KeyEntry entry_;
  std::shared_ptr<Cache> cache_;
};

// The complete sealed file of `plaintext`; creates the data key when none
// is stored yet.
Result<std::string, SealError> seal(const DataKey& key, std::string_view plaintext);

// The plaintext of a sealed file. Never creates a key; a file too short to
// hold the header or with a foreign magic is refused before the key is
// looked up.
Result<std::string, SealError> open_sealed(const DataKey& key, std::string_view sealed);

// Fills `out` from the system random source. The source is treated as
// unable to fail: if it does, this throws, abandoning the whole operation
// rather than writing data under a non-random key or nonce.
void system_random(std::uint8_t* out, std::size_t len);

}  // namespace talvio
