#include "store/sealed.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <stdexcept>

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

Result<DataKeyBytes, SealError> DataKey::get(bool create) const {
  // Held across the credential-store calls: concurrent first uses are served
  // one after the other, so only one of them can create the key.
  std::lock_guard lock(cache_->mutex);
  if (cache_->key) return *cache_->key;

  auto stored = store_->get(entry_);
  if (!stored) return err(SealError::key_store(std::move(stored).error()));
  if (stored->has_value()) {
    const std::string& bytes = **stored;
    if (bytes.size() != kDataKeyLen) return err(SealError::wrong_key_length());
    DataKeyBytes key;
    std::memcpy(key.data(), bytes.data(), kDataKeyLen);
    cache_->key = key;
    return key;
  }
  if (!create) return err(SealError::missing_key());

  DataKeyBytes key;
  system_random(key.data(), key.size());
  auto set = store_->set(entry_, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (!set) return err(SealError::key_store(std::move(set).error()));
  cache_->key = key;
  return key;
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
