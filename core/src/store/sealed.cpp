#include "store/sealed.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace talvio {

void system_random(std::uint8_t* out, std::size_t len) {
  // The kernel's source itself, not the cipher library's generator: a start
  // that makes the data keys then loads none of the library's generator
  // (its state and the code it touches stay out of an idle program).
  while (len > 0) {
    const ssize_t got = ::getrandom(out, len, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("the system random source failed: ") + std::strerror(errno));
    }
    out += got;
    len -= static_cast<std::size_t>(got);
  }
}

DataKey::DataKey(KeyStorePtr store, KeyEntry entry)
    : store_(std::move(store)), entry_(entry), cache_(std::make_shared<Cache>()) {}

SealError DataKey::no_answer_in_time() {
  return SealError::key_store(KeyError::unavailable("the credential service did not answer in time"));
}

namespace {

SealError could_not_ask() {
  return SealError::key_store(KeyError::unavailable("the credential service could not be asked"));
}

}  // namespace

std::optional<Result<DataKeyBytes, SealError>> DataKey::known_locked() const {
  if (cache_->key) return Result<DataKeyBytes, SealError>(*cache_->key);
  if (cache_->failure) return Result<DataKeyBytes, SealError>(err(*cache_->failure));
  return std::nullopt;
}

bool DataKey::wait_locked(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) const {
  // Read anew at every wake: fail_fast may have brought the bound closer.
  const auto until = std::min(deadline, cache_->bound);
  if (until == Clock::time_point::max()) {
    cache_->changed.wait(lock);
    return true;
  }
  if (Clock::now() >= until) return false;
  cache_->changed.wait_until(lock, until);
  return true;
}

void DataKey::settle_locked(const Result<DataKeyBytes, SealError>* outcome) const {
  cache_->asking = nullptr;
  if (outcome && *outcome) {
    cache_->key = **outcome;
  } else if (outcome && cache_->fail_fast && !cache_->failure && outcome->error().kind == SealError::Kind::KeyStore) {
    // Only the credential store failing is remembered: a missing key is an
    // answer (a later ask may create it), and a wrong length answers the
    // same however often it is asked.
    try {
      cache_->failure = outcome->error();
    } catch (...) {
      // No memory for it: the next ask asks again, which is all it costs.
    }
  }
  cache_->changed.notify_all();
}

Result<DataKeyBytes, SealError> DataKey::timed_out_locked() const {
  SealError e = no_answer_in_time();
  if (cache_->fail_fast && !cache_->failure) {
    cache_->failure = e;
    // Everyone still waiting on the ask gets this answer now.
    cache_->changed.notify_all();
  }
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

std::shared_ptr<DataKey::Ask> DataKey::begin_ask_locked(bool create) const {
  std::shared_ptr<Ask> ask;
  try {
    ask = std::make_shared<Ask>();
    cache_->asking = ask;
    std::thread([self = *this, create, ask] {
      std::optional<Result<DataKeyBytes, SealError>> outcome;
      std::exception_ptr fault;
      try {
        outcome.emplace(self.ask_store(create));
      } catch (...) {
        fault = std::current_exception();
      }
      std::lock_guard done(self.cache_->mutex);
      self.settle_locked(outcome ? &*outcome : nullptr);
      ask->done = true;
      ask->fault = fault;
      ask->result = std::move(outcome);
    }).detach();
  } catch (...) {
    // No thread (or no memory for the ask): nobody is asking after all.
    if (cache_->asking == ask) cache_->asking = nullptr;
    return nullptr;
  }
  return ask;
}

Result<DataKeyBytes, SealError> DataKey::answer(bool create, Clock::time_point deadline) const {
  std::unique_lock lock(cache_->mutex);
  // One ask at a time, so that concurrent first uses are served one after
  // the other and only one of them can create the key.
  for (;;) {
    if (auto known = known_locked()) return std::move(*known);
    if (!cache_->asking) break;
    if (!wait_locked(lock, deadline)) {
      if (auto known = known_locked()) return std::move(*known);
      return timed_out_locked();
    }
  }
  std::shared_ptr<Ask> ask = begin_ask_locked(create);
  if (!ask) {
    // Without a helper thread only a wait without a bound can ask: on this
    // thread, as the one asking.
    if (deadline != Clock::time_point::max() || cache_->bound != Clock::time_point::max()) {
      return err(could_not_ask());
    }
    auto placeholder = std::make_shared<Ask>();
    cache_->asking = placeholder;
    lock.unlock();
    std::optional<Result<DataKeyBytes, SealError>> outcome;
    try {
      outcome.emplace(ask_store(create));
    } catch (...) {
      // A throwing ask (the random source, memory) must not leave the others
      // waiting for it for ever.
      lock.lock();
      settle_locked(nullptr);
      throw;
    }
    lock.lock();
    settle_locked(&*outcome);
    return std::move(*outcome);
  }
  for (;;) {
    if (ask->done) {
      if (ask->fault) std::rethrow_exception(ask->fault);
      return *ask->result;
    }
    // Another waiter's bound passed at the end: its failure answers this
    // one too.
    if (cache_->failure) return err(*cache_->failure);
    if (!wait_locked(lock, deadline)) return timed_out_locked();
  }
}

Result<DataKeyBytes, SealError> DataKey::get(bool create) const { return answer(create, Clock::time_point::max()); }

Status<SealError> DataKey::prefetch(bool create) const {
  auto key = get(create);
  if (!key) return err(std::move(key).error());
  return {};
}

Result<DataKeyBytes, SealError> DataKey::get_within(bool create, Clock::time_point deadline) const {
  return answer(create, deadline);
}

void DataKey::fail_fast(Clock::time_point deadline) const {
  std::lock_guard lock(cache_->mutex);
  cache_->fail_fast = true;
  cache_->bound = std::min(cache_->bound, deadline);
  // Waits under way take the bound from now on.
  cache_->changed.notify_all();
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
