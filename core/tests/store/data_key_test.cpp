// A data key fetched ahead, asked with a deadline, and giving up at the
// end's deadline and after one credential-store failure once the end has
// begun.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "providers/memory_key_store.hpp"
#include "store/sealed.hpp"

using talvio::DataKey;
using talvio::KeyEntry;
using talvio::KeyError;
using talvio::MemoryKeyStore;
using talvio::SealError;
using Clock = std::chrono::steady_clock;

namespace {

// A credential store that can freeze: while held, every get waits until
// released (as a frozen keyring does), and the test can wait until one has
// arrived.
class FreezingKeyStore final : public talvio::KeyStore {
 public:
  std::shared_ptr<MemoryKeyStore> inner = std::make_shared<MemoryKeyStore>();

  void freeze() {
    std::lock_guard lock(mutex_);
    frozen_ = true;
  }
  void thaw() {
    std::lock_guard lock(mutex_);
    frozen_ = false;
    changed_.notify_all();
  }
  void wait_for_asks(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return asks_ >= n; });
  }
  int asks() const {
    std::lock_guard lock(mutex_);
    return asks_;
  }

  talvio::Result<std::optional<std::string>, KeyError> get(KeyEntry entry) override {
    {
      std::unique_lock lock(mutex_);
      ++asks_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !frozen_; });
    }
    return inner->get(entry);
  }
  talvio::Status<KeyError> set(KeyEntry entry, std::string_view bytes) override { return inner->set(entry, bytes); }
  talvio::Status<KeyError> remove(KeyEntry entry) override { return inner->remove(entry); }
  talvio::Result<bool, KeyError> exists(KeyEntry entry) override { return inner->exists(entry); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool frozen_ = false;
  int asks_ = 0;
};

// Long enough never to be reached by a store that answers.
Clock::time_point far() { return Clock::now() + std::chrono::minutes(10); }

void wait_until_cached(const DataKey& key) {
  // The late answer is taken into the cache just after the store returns.
  while (!key.cached()) std::this_thread::yield();
}

}  // namespace

TEST(DataKeyAhead, PrefetchCreatesOnlyWhenAsked) {
  auto store = std::make_shared<MemoryKeyStore>();
  DataKey key(store, KeyEntry::unsent_key());
  EXPECT_EQ(key.prefetch(false).error(), SealError::missing_key());
  EXPECT_EQ(store->set_calls(), 0);
  EXPECT_FALSE(key.cached());
  ASSERT_TRUE(key.prefetch(true));
  EXPECT_TRUE(key.cached());
  EXPECT_TRUE(store->peek(KeyEntry::unsent_key()));
  // Cached: a keyring gone afterwards does not stop sealing, and nothing
  // asks it again.
  const int gets = store->get_calls();
  store->inject(MemoryKeyStore::Failure::Locked);
  ASSERT_TRUE(key.prefetch(true));
  auto sealed = talvio::seal(key, "text");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*talvio::open_sealed(key, *sealed), "text");
  EXPECT_EQ(store->get_calls(), gets);
}

TEST(DataKeyAhead, AfterTheSwitchOneFailureAnswersTheRest) {
  auto store = std::make_shared<MemoryKeyStore>();
  DataKey key(store, KeyEntry::unsent_key());
  DataKey copy = key;  // every holder shares the switch
  store->inject(MemoryKeyStore::Failure::Locked);
  const SealError locked = SealError::key_store(MemoryKeyStore::locked_error());

  // Before the switch each ask goes to the credential store again.
  EXPECT_EQ(key.get(true).error(), locked);
  EXPECT_EQ(key.get(true).error(), locked);
  EXPECT_EQ(store->get_calls(), 2);

  key.fail_fast();
  EXPECT_EQ(copy.get(true).error(), locked);
  EXPECT_EQ(store->get_calls(), 3);
  // The store works again, but the end does not go back to it.
  store->inject(MemoryKeyStore::Failure::None);
  EXPECT_EQ(key.get(true).error(), locked);
  EXPECT_EQ(copy.get_within(false, far()).error(), locked);
  EXPECT_EQ(talvio::seal(copy, "x").error(), locked);
  EXPECT_EQ(store->get_calls(), 3);
  EXPECT_EQ(store->set_calls(), 0);

  // A missing key is an answer, not a failure: it is not remembered.
  auto other_store = std::make_shared<MemoryKeyStore>();
  DataKey other(other_store, KeyEntry::history_key());
  other.fail_fast();
  EXPECT_EQ(other.get(false).error(), SealError::missing_key());
  EXPECT_TRUE(other.get(true));
}

TEST(DataKeyAhead, ABoundedAskAnswersInTimeAndTheLateKeyStillCounts) {
  auto store = std::make_shared<FreezingKeyStore>();
  store->inner->put(KeyEntry::unsent_key(), std::string(32, 'k'));
  DataKey key(store, KeyEntry::unsent_key());
  store->freeze();
  auto late = key.get_within(false, Clock::now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), DataKey::no_answer_in_time());
  EXPECT_EQ(late.error().message(),
            "no credential store is available on this system: the credential service did not answer in time");

  // A second bounded ask waits for the one in flight instead of asking again.
  store->wait_for_asks(1);
  EXPECT_EQ(key.get_within(false, Clock::now()).error(), DataKey::no_answer_in_time());
  EXPECT_EQ(store->asks(), 1);

  store->thaw();
  wait_until_cached(key);
  talvio::DataKeyBytes stored;
  stored.fill('k');
  EXPECT_EQ(*key.get_within(false, Clock::now()), stored);
  EXPECT_EQ(store->asks(), 1);
}

TEST(DataKeyAhead, AFrozenKeyringIsAskedOnceAtTheEnd) {
  auto store = std::make_shared<FreezingKeyStore>();
  DataKey key(store, KeyEntry::unsent_key());
  DataKey history(store, KeyEntry::history_key());
  key.fail_fast();
  store->freeze();
  EXPECT_EQ(key.get_within(true, Clock::now()).error(), DataKey::no_answer_in_time());
  store->wait_for_asks(1);
  // Everything after fails at once with the same answer, unbounded asks
  // and seals included, while the first ask is still hanging.
  EXPECT_EQ(key.get(true).error(), DataKey::no_answer_in_time());
  EXPECT_EQ(talvio::seal(key, "recording").error(), DataKey::no_answer_in_time());
  EXPECT_EQ(key.get_within(true, far()).error(), DataKey::no_answer_in_time());
  EXPECT_EQ(store->asks(), 1);
  // Another key has its own cache and switch: it asks for itself.
  auto waiting = std::async(std::launch::async, [&] { return history.get_within(true, Clock::now()); });
  EXPECT_EQ(waiting.get().error(), DataKey::no_answer_in_time());

  // The hanging ask comes back with a (new) key after all: it is cached and
  // used from then on.
  store->thaw();
  wait_until_cached(key);
  auto sealed = talvio::seal(key, "recording");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*talvio::open_sealed(key, *sealed), "recording");
  EXPECT_TRUE(store->inner->peek(KeyEntry::unsent_key()));
}

TEST(DataKeyAhead, AnUnboundedAskWaitsForTheOneInFlight) {
  auto store = std::make_shared<FreezingKeyStore>();
  DataKey key(store, KeyEntry::unsent_key());
  store->freeze();
  auto first = std::async(std::launch::async, [&] { return key.get(true); });
  store->wait_for_asks(1);
  auto second = std::async(std::launch::async, [&] { return key.get(true); });
  store->thaw();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);  // one key made, not two
  EXPECT_EQ(store->inner->set_calls(), 1);
}

// The store fails the ask two threads waited for: both get that failure,
// and the second does not ask again after it (each waiter asking after
// the one before it failed would cost one bound of the store per waiter).
TEST(DataKeyAhead, AFailureAnswersEveryWaiterOfItsAsk) {
  auto store = std::make_shared<FreezingKeyStore>();
  DataKey key(store, KeyEntry::unsent_key());
  store->freeze();
  auto first = std::async(std::launch::async, [&] { return key.get(true); });
  store->wait_for_asks(1);
  auto second = std::async(std::launch::async, [&] { return talvio::seal(key, "words"); });
  while (key.waiters() < 2) std::this_thread::yield();
  store->inner->inject(MemoryKeyStore::Failure::Locked);
  store->thaw();
  const SealError locked = SealError::key_store(MemoryKeyStore::locked_error());
  EXPECT_EQ(first.get().error(), locked);
  EXPECT_EQ(second.get().error(), locked);
  EXPECT_EQ(store->asks(), 1);
}

// Once the end has begun, nobody waits on a frozen keyring past the end's
// deadline: neither the one whose ask hangs nor one waiting behind it, and
// whether the deadline reaches them itself or through another waiter's
// failure, which is remembered and wakes them all. The keyring stays frozen
// throughout; a key it brings later still fills the cache.
TEST(DataKeyAhead, AtTheEndEveryWaiterIsBoundedAndWokenByAFailure) {
  struct Case {
    const char* name;
    bool behind_another;  // the waiter waits for an ask made by someone else
    bool by_other;        // woken by another waiter's failure, not the bound
  };
  for (const Case c : {Case{"the asker, at the deadline", false, false},
                       Case{"a waiter behind the asker, at the deadline", true, false},
                       Case{"the asker, by a failure", false, true},
                       Case{"a waiter behind the asker, by a failure", true, true}}) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FreezingKeyStore>();
    DataKey key(store, KeyEntry::unsent_key());
    store->freeze();
    std::future<talvio::Status<SealError>> asker;
    if (c.behind_another) {
      asker = std::async(std::launch::async, [&] { return key.prefetch(true); });
      store->wait_for_asks(1);
    }
    auto waiter = std::async(std::launch::async, [&] { return key.get(true); });
    store->wait_for_asks(1);
    if (c.by_other) {
      key.fail_fast();
      // Until a failure comes the waiter waits on.
      EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
      EXPECT_EQ(key.get_within(true, Clock::now()).error(), DataKey::no_answer_in_time());
    } else {
      key.fail_fast(Clock::now());
    }
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a waiter was left waiting";
    EXPECT_EQ(waiter.get().error(), DataKey::no_answer_in_time());
    if (c.behind_another) {
      EXPECT_EQ(asker.get().error(), DataKey::no_answer_in_time());
    }
    // Remembered: the next ask fails at once and asks nothing.
    EXPECT_EQ(talvio::seal(key, "x").error(), DataKey::no_answer_in_time());
    EXPECT_EQ(store->asks(), 1);
    store->thaw();
    wait_until_cached(key);
    EXPECT_TRUE(talvio::seal(key, "x"));
  }
}

// A failure of the random source while a key is made abandons the ask as a
// fault, thrown to the one who asked (not turned into a key error), and
// nobody is left waiting for that ask.
TEST(DataKeyAhead, AFaultOfTheAskIsThrownToTheAskerAndFreesTheOthers) {
  class ThrowingStore final : public talvio::KeyStore {
   public:
    std::atomic<int> gets{0};
    talvio::Result<std::optional<std::string>, KeyError> get(KeyEntry) override {
      if (gets++ == 0) throw std::runtime_error("the system random source failed");
      return std::optional<std::string>(std::string(32, 'k'));
    }
    talvio::Status<KeyError> set(KeyEntry, std::string_view) override { return {}; }
    talvio::Status<KeyError> remove(KeyEntry) override { return {}; }
    talvio::Result<bool, KeyError> exists(KeyEntry) override { return false; }
  };
  auto store = std::make_shared<ThrowingStore>();
  DataKey key(store, KeyEntry::unsent_key());
  EXPECT_THROW((void)key.get(true), std::runtime_error);
  EXPECT_TRUE(key.get(true));
  EXPECT_EQ(store->gets.load(), 2);
}
