#include "store/sealed.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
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
  return SealError::key_store(KeyError::unavailable(std::string(KeyError::kNoAnswer) + " in time"));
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

namespace {

// The innermost scope of this thread; scopes nest (a job under one may call
// work that opens another).
DataKey::Scope*& innermost_scope() {
  thread_local DataKey::Scope* innermost = nullptr;
  return innermost;
}

SealError not_at_hand() {
  return SealError::key_store(KeyError::unavailable("the data key is not at hand"));
}

}  // namespace

DataKey::Scope::Scope(const DataKey& key, std::optional<SealError> given)
    : cache_(key.cache_.get()), given_(std::move(given)), outer_(innermost_scope()) {
  innermost_scope() = this;
}

DataKey::Scope::~Scope() { innermost_scope() = outer_; }

std::optional<Result<DataKeyBytes, SealError>> DataKey::scoped(bool create) const {
  for (Scope* scope = innermost_scope(); scope; scope = scope->outer_) {
    if (scope->cache_ != cache_.get()) continue;
    {
      std::lock_guard lock(cache_->mutex);
      if (cache_->key) return Result<DataKeyBytes, SealError>(*cache_->key);
    }
    if (scope->given_) return Result<DataKeyBytes, SealError>(err(*scope->given_));
    if (!scope->missed_) scope->missed_create_ = create;
    scope->missed_ = true;
    return Result<DataKeyBytes, SealError>(err(not_at_hand()));
  }
  return std::nullopt;
}

void DataKey::Answers::deliver() {
  for (auto& l : listeners) {
    try {
      l.answered(failure);
    } catch (...) {
      // A waiter that cannot be told (no memory to post its answer) is
      // not to keep the others from theirs.
    }
  }
  listeners.clear();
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

DataKey::Answers DataKey::answer_all_locked(std::optional<SealError> failure) const {
  Answers answers;
  answers.failure = std::move(failure);
  // Taken whole: nothing to allocate under the lock.
  answers.listeners.swap(cache_->listeners);
  return answers;
}

DataKey::Answers DataKey::settle_locked(const Ask& ask, const Result<DataKeyBytes, SealError>* outcome) const {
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
  Answers answers;
  if (!outcome) {
    // The ask ended abnormally; its fault is thrown to the thread that
    // asked. The others are told it could not be asked (a fault of the
    // random source would come again at once).
    answers = answer_all_locked(could_not_ask());
    return answers;
  }
  const bool unmade = !*outcome && outcome->error().kind == SealError::Kind::MissingKey && !ask.create;
  if (*outcome) {
    answers = answer_all_locked(std::nullopt);
  } else if (!unmade) {
    answers = answer_all_locked(outcome->error());
  } else {
    // Those who would make the key wait for an ask that does; the others
    // are answered that none is stored.
    answers = answer_all_locked(outcome->error());
    try {
      std::vector<Listener> makers;
      std::vector<Listener> told;
      // Room first: no listener is moved until none can be lost.
      makers.reserve(answers.listeners.size());
      told.reserve(answers.listeners.size());
      for (auto& l : answers.listeners) (l.create ? makers : told).push_back(std::move(l));
      answers.listeners = std::move(told);
      cache_->listeners = std::move(makers);
    } catch (...) {
      // No memory to tell them apart: all are answered that none is stored.
    }
    if (!cache_->listeners.empty() && !begin_ask_locked(true)) {
      Answers unasked = answer_all_locked(could_not_ask());
      // Told after the others, with their own failure.
      for (auto& l : unasked.listeners) {
        try {
          l.answered(could_not_ask());
        } catch (...) {
        }
      }
    }
  }
  return answers;
}

Result<DataKeyBytes, SealError> DataKey::timed_out_locked(Answers& answers) const {
  SealError e = no_answer_in_time();
  if (cache_->fail_fast && !cache_->failure) {
    cache_->failure = e;
    // Everyone still waiting on the ask gets this answer now.
    cache_->changed.notify_all();
    answers = answer_all_locked(e);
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
    ask->create = create;
    cache_->asking = ask;
    std::thread([self = *this, create, ask] {
      std::optional<Result<DataKeyBytes, SealError>> outcome;
      std::exception_ptr fault;
      try {
        outcome.emplace(self.ask_store(create));
      } catch (...) {
        fault = std::current_exception();
      }
      Answers answers;
      {
        std::lock_guard done(self.cache_->mutex);
        answers = self.settle_locked(*ask, outcome ? &*outcome : nullptr);
        ask->done = true;
        ask->fault = fault;
        ask->result = std::move(outcome);
      }
      answers.deliver();
    }).detach();
  } catch (...) {
    // No thread (or no memory for the ask): nobody is asking after all.
    if (cache_->asking == ask) cache_->asking = nullptr;
    return nullptr;
  }
  return ask;
}

Result<DataKeyBytes, SealError> DataKey::answer(bool create, Clock::time_point deadline) const {
  if (auto given = scoped(create)) return std::move(*given);
  Answers answers;
  struct Deliver {
    Answers& answers;
    ~Deliver() { answers.deliver(); }
  } deliver{answers};
  std::unique_lock lock(cache_->mutex);
  for (;;) {
    if (auto known = known_locked()) return std::move(*known);
    std::shared_ptr<Ask> ask = cache_->asking;
    const bool own = !ask;
    if (own) ask = begin_ask_locked(create);
    if (!ask) {
      // Without a helper thread only a wait without a bound can ask: on this
      // thread, as the one asking.
      if (deadline != Clock::time_point::max() || cache_->bound != Clock::time_point::max()) {
        return err(could_not_ask());
      }
      auto placeholder = std::make_shared<Ask>();
      placeholder->create = create;
      cache_->asking = placeholder;
      lock.unlock();
      std::optional<Result<DataKeyBytes, SealError>> outcome;
      try {
        outcome.emplace(ask_store(create));
      } catch (...) {
        // A throwing ask (the random source, memory) must not leave the others
        // waiting for it for ever.
        lock.lock();
        answers = settle_locked(*placeholder, nullptr);
        placeholder->done = true;
        lock.unlock();
        throw;
      }
      lock.lock();
      answers = settle_locked(*placeholder, &*outcome);
      placeholder->done = true;
      placeholder->result = outcome;
      return std::move(*outcome);
    }
    // The outcome of the ask in flight answers this waiter too, whoever
    // began it: asking again after it failed would cost another bound.
    struct Counted {
      std::size_t& n;
      explicit Counted(std::size_t& c) : n(c) { ++n; }
      ~Counted() { --n; }
    } counted{cache_->threads_waiting};
    while (!ask->done) {
      // Another waiter's bound passed at the end: its failure answers this
      // one too.
      if (cache_->failure) return err(*cache_->failure);
      if (!wait_locked(lock, deadline)) {
        if (auto known = known_locked()) return std::move(*known);
        return timed_out_locked(answers);
      }
    }
    if (ask->fault) {
      if (own) std::rethrow_exception(ask->fault);
      continue;  // the one who asked is told; this one asks for itself
    }
    if (!ask->result) continue;
    const Result<DataKeyBytes, SealError>& outcome = *ask->result;
    // None stored, and that ask did not make one: the next one does.
    if (!outcome && outcome.error().kind == SealError::Kind::MissingKey && create && !ask->create) continue;
    return outcome;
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

std::uint64_t DataKey::when_answered(bool create, Answered answered) const {
  std::optional<SealError> at_once;
  {
    std::unique_lock lock(cache_->mutex);
    if (auto known = known_locked()) {
      if (!*known) at_once = known->error();
    } else {
      const std::uint64_t ticket = cache_->next_ticket++;
      cache_->listeners.push_back(Listener{ticket, create, std::move(answered)});
      if (cache_->asking || begin_ask_locked(create)) {
        watch_bound_locked();
        return ticket;
      }
      // No helper thread to ask on: answered now, as a wait with a bound
      // that could not ask is.
      answered = std::move(cache_->listeners.back().answered);
      cache_->listeners.pop_back();
      at_once = could_not_ask();
    }
  }
  answered(std::move(at_once));
  return 0;
}

bool DataKey::forget(std::uint64_t ticket) const {
  if (ticket == 0) return false;
  std::lock_guard lock(cache_->mutex);
  auto& all = cache_->listeners;
  const auto found = std::find_if(all.begin(), all.end(), [&](const Listener& l) { return l.ticket == ticket; });
  if (found == all.end()) return false;
  all.erase(found);
  return true;
}

void DataKey::watch_bound_locked() const {
  if (cache_->watching || cache_->listeners.empty() || cache_->bound == Clock::time_point::max()) return;
  try {
    std::thread([self = *this] { self.watch_bound(); }).detach();
    cache_->watching = true;
  } catch (...) {
    // No helper to wait for the bound: the end does not wait for the store.
    Answers answers;
    (void)timed_out_locked(answers);
    if (!answers.listeners.empty()) {
      // Answered outside the lock, on a thread that may hold none: the
      // failure is remembered, so they are all told the same.
      std::thread([answers = std::move(answers)]() mutable { answers.deliver(); }).detach();
    }
  }
}

void DataKey::watch_bound() const {
  Answers answers;
  {
    std::unique_lock lock(cache_->mutex);
    while (!cache_->listeners.empty()) {
      if (Clock::now() >= cache_->bound) {
        (void)timed_out_locked(answers);
        break;
      }
      cache_->changed.wait_until(lock, cache_->bound);
    }
    cache_->watching = false;
  }
  answers.deliver();
}

void DataKey::fail_fast(Clock::time_point deadline) const {
  std::lock_guard lock(cache_->mutex);
  cache_->fail_fast = true;
  cache_->bound = std::min(cache_->bound, deadline);
  // Waits under way take the bound from now on.
  cache_->changed.notify_all();
  watch_bound_locked();
}

bool DataKey::cached() const {
  std::lock_guard lock(cache_->mutex);
  return cache_->key.has_value();
}

std::optional<DataKey::Clock::time_point> DataKey::asking_since() const {
  std::lock_guard lock(cache_->mutex);
  if (!cache_->asking) return std::nullopt;
  return cache_->asking->began;
}

std::size_t DataKey::waiters() const {
  std::lock_guard lock(cache_->mutex);
  return cache_->threads_waiting + cache_->listeners.size();
}

std::optional<SealError> DataKey::remembered_failure() const {
  std::lock_guard lock(cache_->mutex);
  return cache_->failure;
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
