#include "store/sealed.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace talvio {

void system_random(std::uint8_t* out, std::size_t len) {
  while (len > 0) {
    int chunk = len > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    if (RAND_bytes(out, chunk) != 1) throw std::runtime_error("the system random source failed");
    out += chunk;
    len -= static_cast<std::size_t>(chunk);
  }
}

DataKey::DataKey(KeyStorePtr store, KeyEntry entry)
    : store_(std::move(store)), entry_(entry), cache_(std::make_shared<Cache>()) {}

SealError DataKey::no_answer_in_time() {
  return SealError::key_store(KeyError::unavailable("the credential service did not answer in time"));
}

std::optional<Result<DataKeyBytes, SealError>> DataKey::known_locked() const {
  if (cache_->key) return Result<DataKeyBytes, SealError>(*cache_->key);
  if (cache_->failure) return Result<DataKeyBytes, SealError>(err(*cache_->failure));
  return std::nullopt;
}

void DataKey::settle_locked(const Result<DataKeyBytes, SealError>& outcome) const {
  if (outcome) {
    cache_->key = *outcome;
  } else if (cache_->fail_fast && outcome.error().kind == SealError::Kind::KeyStore) {
    // Only the credential store failing is remembered: a missing key is an
    // answer (a later ask may create it), and a wrong length answers the
    // same however often it is asked.
    cache_->failure = outcome.error();
  }
  cache_->asking = false;
  cache_->changed.notify_all();
}

Result<DataKeyBytes, SealError> DataKey::timed_out_locked() const {
  SealError e = no_answer_in_time();
  if (cache_->fail_fast && !cache_->failure) cache_->failure = e;
  return err(std::move(e));
}

Result<DataKeyBytes, SealError> DataKey::ask_store(bool create) const {
  auto stored = store_->get(entry_);
  if (!stored) return err(SealError::key_store(std::move(stored).error()));
  if (stored->has_value()) {
    const std::string& bytes = **stored;
    if (bytes.size() != kDataKeyLen) return err(SealError::wrong_key_length());
    DataKeyBytes key;
    std::memcpy(key.data(), bytes.data(), kDataKeyLen);
    return key;
  }
  if (!create) return err(SealError::missing_key());

  DataKeyBytes key;
  system_random(key.data(), key.size());
  auto set = store_->set(entry_, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (!set) return err(SealError::key_store(std::move(set).error()));
  return key;
}

Result<DataKeyBytes, SealError> DataKey::get(bool create) const {
  std::unique_lock lock(cache_->mutex);
  // One ask at a time, so that concurrent first uses are served one after
  // the other and only one of them can create the key.
  for (;;) {
    if (auto known = known_locked()) return std::move(*known);
    if (!cache_->asking) break;
    cache_->changed.wait(lock);
  }
  cache_->asking = true;
  lock.unlock();
  std::optional<Result<DataKeyBytes, SealError>> outcome;
  try {
    outcome.emplace(ask_store(create));
  } catch (...) {
    // A throwing ask (the random source, memory) must not leave the others
    // waiting for it for ever.
    lock.lock();
    cache_->asking = false;
    cache_->changed.notify_all();
    throw;
  }
  lock.lock();
  settle_locked(*outcome);
  return std::move(*outcome);
}

Status<SealError> DataKey::prefetch(bool create) const {
  auto key = get(create);
  if (!key) return err(std::move(key).error());
  return {};
}

Result<DataKeyBytes, SealError> DataKey::get_within(bool create, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(cache_->mutex);
  for (;;) {
    if (auto known = known_locked()) return std::move(*known);
    if (!cache_->asking) break;
    if (cache_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (auto known = known_locked()) return std::move(*known);
      return timed_out_locked();
    }
  }
  cache_->asking = true;
  auto ask = std::make_shared<Ask>();
  try {
    std::thread([self = *this, create, ask] {
      std::optional<Result<DataKeyBytes, SealError>> outcome;
      try {
        outcome.emplace(self.ask_store(create));
      } catch (...) {
        outcome.emplace(err(SealError::key_store(KeyError::unavailable("the credential service could not be asked"))));
      }
      std::lock_guard done(self.cache_->mutex);
      ask->result = *outcome;
      self.settle_locked(*outcome);
    }).detach();
  } catch (const std::system_error&) {
    cache_->asking = false;
    cache_->changed.notify_all();
    return err(SealError::key_store(KeyError::unavailable("the credential service could not be asked")));
  }
  cache_->changed.wait_until(lock, deadline, [&] { return ask->result.has_value(); });
  if (ask->result) return *ask->result;
  return timed_out_locked();
}

void DataKey::fail_fast() const {
  std::lock_guard lock(cache_->mutex);
  cache_->fail_fast = true;
}

bool DataKey::cached() const {
  std::lock_guard lock(cache_->mutex);
  return cache_->key.has_value();
}

namespace {

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

const unsigned char* uchars(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// GCM takes at most 2^39 - 256 bits of plaintext; EVP takes an int per call.
constexpr std::uint64_t kGcmMaxPlaintext = (std::uint64_t{1} << 36) - 32;

// Feeds `len` bytes in int-sized pieces.
bool cipher_update(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, std::size_t len) {
  while (len > 0) {
    int chunk = len > (1u << 30) ? (1 << 30) : static_cast<int>(len);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, chunk) != 1 || written != chunk) return false;
    out += chunk;
    in += chunk;
    len -= static_cast<std::size_t>(chunk);
  }
  return true;
}

}  // namespace

Result<std::string, SealError> seal(const DataKey& key, std::string_view plaintext) {
  auto k = key.get(true);
  if (!k) return err(std::move(k).error());
  if (plaintext.size() > kGcmMaxPlaintext) return err(SealError::undecryptable());

  std::string out(plaintext.size() + kSealedOverhead, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(bytes, kSealMagic.data(), kSealMagic.size());
  unsigned char* nonce = bytes + kSealMagic.size();
  system_random(nonce, kSealNonceLen);

  CipherCtx c;
  int len = 0;
  unsigned char* body = bytes + kSealedHeaderLen;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSealNonceLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, k->data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, uchars(kSealMagic), static_cast<int>(kSealMagic.size())) != 1 ||
      !cipher_update(c.ctx, body, uchars(plaintext), plaintext.size()) ||
      EVP_EncryptFinal_ex(c.ctx, body + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagLen),
                          body + plaintext.size()) != 1) {
    return err(SealError::undecryptable());
  }
  return out;
}

Result<std::string, SealError> open_sealed(const DataKey& key, std::string_view sealed) {
  // Damaged or foreign files are told apart before the key is looked up, so
  // they never touch the credential store or report a key error.
  if (sealed.size() < kSealMagic.size()) return err(SealError::undecryptable());
  if (sealed.substr(0, kSealMagic.size()) != kSealMagic) return err(SealError::undecryptable());
  if (sealed.size() < kSealedHeaderLen) return err(SealError::undecryptable());

  auto k = key.get(false);
  if (!k) return err(std::move(k).error());

  if (sealed.size() < kSealedOverhead) return err(SealError::undecryptable());
  std::string_view nonce = sealed.substr(kSealMagic.size(), kSealNonceLen);
  std::string_view body = sealed.substr(kSealedHeaderLen, sealed.size() - kSealedOverhead);
  std::string tag(sealed.substr(sealed.size() - kSealTagLen));

  std::string plain(body.size(), '\0');
  CipherCtx c;
  int len = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSealNonceLen), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, k->data(), uchars(nonce)) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, uchars(kSealMagic), static_cast<int>(kSealMagic.size())) != 1 ||
      !cipher_update(c.ctx, out, uchars(body), body.size()) ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagLen), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out + body.size(), &len) != 1) {
    return err(SealError::undecryptable());
  }
  return plain;
}

}  // namespace talvio
