// The wait for a data key that holds no thread (store/key_wait.hpp): one
// ask of the credential store for every waiter, threads and tasks alike,
// whose failure answers them all; a waiter that is cancelled, gives up at a
// deadline or whose runtime stops is forgotten while the others are
// answered; the sealed work waits off the blocking pool and runs again with
// the answer; and a key at hand costs nothing.
#include "store/key_wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "providers/memory_key_store.hpp"
#include "runtime/cancellable_spawn.hpp"

namespace talvio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A credential store whose reads wait until the test lets them go, then
// answer with what it holds, or fail as a locked keyring does.
class FrozenStore final : public KeyStore {
 public:
  Result<std::optional<std::string>, KeyError> get(KeyEntry entry) override {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    if (locked_) return err(MemoryKeyStore::locked_error());
    lock.unlock();
    return inner_.get(entry);
  }
  Status<KeyError> set(KeyEntry entry, std::string_view bytes) override {
    ++sets_;
    return inner_.set(entry, bytes);
  }
  Status<KeyError> remove(KeyEntry entry) override { return inner_.remove(entry); }
  Result<bool, KeyError> exists(KeyEntry entry) override { return inner_.exists(entry); }

  void put(KeyEntry entry) { inner_.put(entry, std::string(kDataKeyLen, 'k')); }
  void open(bool locked = false) {
    std::lock_guard lock(mutex_);
    open_ = true;
    locked_ = locked;
    changed_.notify_all();
  }
  void wait_asked(int n) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return asked_ >= n; })) << "the store was never asked";
  }
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  int sets() const { return sets_; }

 private:
  MemoryKeyStore inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  bool open_ = false;
  bool locked_ = false;
  std::atomic<int> sets_{0};
};

// What the waiting tasks were answered, as they are answered.
struct Answers {
  std::mutex mutex;
  std::condition_variable came;
  std::vector<std::optional<SealError>> got;

  void add(std::optional<SealError> answer) {
    std::lock_guard lock(mutex);
    got.push_back(std::move(answer));
    came.notify_all();
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return got.size();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return came.wait_for(lock, 30s, [&] { return got.size() >= n; });
  }
};

const SealError kLocked = SealError::key_store(MemoryKeyStore::locked_error());

// Until `n` wait for the key's ask in flight.
void wait_waiting(const DataKey& key, std::size_t n) {
  const auto end = Clock::now() + 30s;
  while (key.waiters() < n && Clock::now() < end) std::this_thread::yield();
  ASSERT_GE(key.waiters(), n) << "not every waiter came to wait";
}

// Eight tasks and two threads wait for a key the store gives late: the
// store is asked once and every one of them gets the key.
TEST(KeyWait, OneAskAnswersEveryWaiterThreadsAndTasksAlike) {
  auto store = std::make_shared<FrozenStore>();
  store->put(KeyEntry::unsent_key());
  DataKey key(store, KeyEntry::unsent_key());
  Runtime runtime(2, 1, 1);
  Answers answers;
  for (int i = 0; i < 8; ++i) {
    runtime.spawn([&key, &answers]() -> awaitable<void> { answers.add(co_await key_answered(key, false)); });
  }
  store->wait_asked(1);
  auto thread_a = std::async(std::launch::async, [&key] { return key.get(false); });
  auto thread_b = std::async(std::launch::async, [&key] { return key.get_within(false, Clock::now() + 10min); });
  wait_waiting(key, 10);
  EXPECT_EQ(answers.size(), 0u);
  store->open();
  ASSERT_TRUE(answers.wait_for(8));
  for (const auto& a : answers.got) EXPECT_FALSE(a.has_value()) << a->message();
  EXPECT_TRUE(thread_a.get().ok());
  EXPECT_TRUE(thread_b.get().ok());
  EXPECT_EQ(store->asked(), 1);
}

// The store fails: that one failure answers every waiter of its ask, tasks
// and threads, and none of them asks again; a wait that comes later asks
// afresh.
TEST(KeyWait, TheAsksFailureAnswersEveryWaiterAndALaterWaitAsksAfresh) {
  auto store = std::make_shared<FrozenStore>();
  DataKey key(store, KeyEntry::unsent_key());
  Runtime runtime(2, 1, 1);
  Answers answers;
  for (int i = 0; i < 6; ++i) {
    runtime.spawn([&key, &answers]() -> awaitable<void> { answers.add(co_await key_answered(key, true)); });
  }
  store->wait_asked(1);
  auto thread = std::async(std::launch::async, [&key] { return seal(key, "words"); });
  wait_waiting(key, 7);
  store->open(true);
  ASSERT_TRUE(answers.wait_for(6));
  for (const auto& a : answers.got) EXPECT_EQ(a, kLocked);
  EXPECT_EQ(thread.get().error(), kLocked);
  EXPECT_EQ(store->asked(), 1);

  std::promise<std::optional<SealError>> later;
  runtime.spawn([&key, &later]() -> awaitable<void> { later.set_value(co_await key_answered(key, true)); });
  EXPECT_EQ(later.get_future().get(), kLocked);
  EXPECT_EQ(store->asked(), 2);
}

// Sealed work whose key is not at hand: it runs once with what is at hand,
// waits for the key's one ask without a thread (the blocking pool, of one
// thread here, runs other work meanwhile), and runs again with the answer,
// which it takes as its seal's (the store is not asked again).
TEST(KeyWait, SealedWorkWaitsOffTheBlockingPoolAndRunsAgainWithTheAnswer) {
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "the store fails" : "the store answers");
    auto store = std::make_shared<FrozenStore>();
    store->put(KeyEntry::unsent_key());
    DataKey key(store, KeyEntry::unsent_key());
    Runtime runtime(2, 1, 1);
    std::atomic<int> runs{0};
    std::vector<std::future<Result<Result<std::string, SealError>, std::string>>> sealed;
    for (int i = 0; i < 4; ++i) {
      auto promise = std::make_shared<std::promise<Result<Result<std::string, SealError>, std::string>>>();
      sealed.push_back(promise->get_future());
      runtime.spawn([&runtime, &key, &runs, promise]() -> awaitable<void> {
        auto job = [&key, &runs] {
          ++runs;
          return seal(key, "words");
        };
        promise->set_value(co_await run_sealed(runtime, key, std::move(job)));
      });
    }
    store->wait_asked(1);
    std::promise<int> other;
    runtime.spawn([&runtime, &other]() -> awaitable<void> {
      auto job = [] { return 7; };
      auto r = co_await runtime.run_blocking(std::move(job));
      other.set_value(r.ok() ? r.value() : -1);
    });
    auto done = other.get_future();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the blocking pool was held by a wait for the key";
    EXPECT_EQ(done.get(), 7);
    wait_waiting(key, 4);
    for (auto& one : sealed) EXPECT_EQ(one.wait_for(0s), std::future_status::timeout) << "sealed without a key";
    store->open(locked);
    for (auto& one : sealed) {
      ASSERT_EQ(one.wait_for(30s), std::future_status::ready);
      auto outcome = one.get();
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      if (locked) {
        EXPECT_EQ(outcome.value().error(), kLocked);
      } else {
        ASSERT_TRUE(outcome.value().ok());
        EXPECT_EQ(*open_sealed(key, *outcome.value()), "words");
      }
    }
    EXPECT_EQ(runs.load(), 8) << "each job runs with what is at hand, then with the answer";
    EXPECT_EQ(store->asked(), 1);
  }
}

// A waiter that would make the key waits behind an ask that only reads it:
// when that ask finds none, the reader is told so and the maker gets the
// key of a second ask, made once.
TEST(KeyWait, AWaiterThatWouldMakeTheKeyIsAnsweredByAnAskThatDoes) {
  auto store = std::make_shared<FrozenStore>();
  DataKey key(store, KeyEntry::unsent_key());
  Runtime runtime(2, 1, 1);
  std::promise<std::optional<SealError>> reader;
  std::promise<std::optional<SealError>> maker;
  runtime.spawn([&key, &reader]() -> awaitable<void> { reader.set_value(co_await key_answered(key, false)); });
  store->wait_asked(1);
  runtime.spawn([&key, &maker]() -> awaitable<void> { maker.set_value(co_await key_answered(key, true)); });
  wait_waiting(key, 2);
  store->open();
  EXPECT_EQ(reader.get_future().get(), SealError::missing_key());
  EXPECT_EQ(maker.get_future().get(), std::nullopt);
  EXPECT_TRUE(key.cached());
  EXPECT_EQ(store->asked(), 2);
  EXPECT_EQ(store->sets(), 1);
}

// Waiters that stop waiting: one cancelled, one whose deadline passes, one
// whose runtime stops. Each is forgotten (the cancelled one told so, the one
// past its deadline told nothing came, the stopped one never resumed), and
// the waiter left is answered by the one ask when it comes.
TEST(KeyWait, AWaiterCancelledPastItsDeadlineOrStoppedIsForgotten) {
  auto store = std::make_shared<FrozenStore>();
  store->put(KeyEntry::unsent_key());
  DataKey key(store, KeyEntry::unsent_key());
  Runtime stopping(1, 1, 1);
  Runtime runtime(2, 1, 1);

  std::atomic<int> stopped_resumed{0};
  stopping.spawn([&key, &stopped_resumed]() -> awaitable<void> {
    (void)co_await key_answered(key, false);
    ++stopped_resumed;
  });
  store->wait_asked(1);

  auto strand = asio::make_strand(runtime.workers());
  std::promise<std::exception_ptr> cancelled;
  std::atomic<int> cancelled_told{0};
  auto cancel = spawn_cancellable(strand, key_answered(key, false),
                                  [&cancelled, &cancelled_told](std::exception_ptr e, std::optional<SealError>) {
                                    if (cancelled_told++ == 0) cancelled.set_value(e);
                                  });
  std::promise<std::optional<std::optional<SealError>>> late;
  runtime.spawn([&key, &late]() -> awaitable<void> {
    late.set_value(co_await key_answered_by(key, false, Clock::now() + 20ms));
  });
  EXPECT_EQ(late.get_future().get(), std::nullopt) << "answered though nothing came by its deadline";
  cancel.cancel();
  auto thrown = cancelled.get_future().get();
  ASSERT_TRUE(thrown);
  try {
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }

  stopping.shutdown();
  // Queued after the stopped one: its answer comes after that one's.
  std::promise<std::optional<SealError>> left;
  runtime.spawn([&key, &left]() -> awaitable<void> { left.set_value(co_await key_answered(key, false)); });
  // The stopped one and this one; the two that stopped waiting are gone.
  wait_waiting(key, 2);
  EXPECT_EQ(key.waiters(), 2u);
  store->open();
  EXPECT_EQ(left.get_future().get(), std::nullopt);
  EXPECT_EQ(stopped_resumed.load(), 0);
  EXPECT_EQ(cancelled_told.load(), 1);
  EXPECT_EQ(store->asked(), 1);
}

// At the program's end a waiter without a thread is bounded too: when the
// end's deadline passes it is answered that no answer came in time, which
// answers every later wait at once.
TEST(KeyWait, AtTheEndAWaiterWithoutAThreadGivesUpAtTheDeadline) {
  auto store = std::make_shared<FrozenStore>();
  DataKey key(store, KeyEntry::unsent_key());
  Runtime runtime(2, 1, 1);
  std::promise<std::optional<SealError>> waiting;
  runtime.spawn([&key, &waiting]() -> awaitable<void> { waiting.set_value(co_await key_answered(key, true)); });
  store->wait_asked(1);
  key.fail_fast(Clock::now() + 50ms);
  auto answer = waiting.get_future();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the waiter was left waiting past the end";
  EXPECT_EQ(answer.get(), DataKey::no_answer_in_time());
  std::promise<std::optional<SealError>> after;
  runtime.spawn([&key, &after]() -> awaitable<void> { after.set_value(co_await key_answered(key, true)); });
  EXPECT_EQ(after.get_future().get(), DataKey::no_answer_in_time());
  EXPECT_EQ(store->asked(), 1);
  store->open();
}

// A key at hand costs no hop: the task goes on without being suspended (a
// handler queued before it on its only thread has not run yet), and the
// sealed work runs once.
TEST(KeyWait, AKeyAtHandCostsNoHop) {
  auto store = std::make_shared<MemoryKeyStore>();
  DataKey key(store, KeyEntry::unsent_key());
  ASSERT_TRUE(key.prefetch(true));
  Runtime runtime(1, 1, 1);
  std::promise<bool> queued_ran;
  std::atomic<int> runs{0};
  auto ran = std::make_shared<std::atomic<bool>>(false);
  runtime.spawn([&, ran]() -> awaitable<void> {
    asio::post(runtime.workers(), [ran] { *ran = true; });
    (void)co_await key_answered(key, false);
    (void)co_await key_answered_by(key, false, Clock::now());
    const bool before = *ran;
    auto job = [&key, &runs] {
      ++runs;
      return seal(key, "words");
    };
    auto sealed = co_await run_sealed(runtime, key, std::move(job));
    EXPECT_TRUE(sealed.ok() && sealed.value().ok());
    queued_ran.set_value(before);
  });
  EXPECT_FALSE(queued_ran.get_future().get()) << "the task was suspended for a key at hand";
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(store->get_calls(), 1);
}

}  // namespace
}  // namespace talvio
