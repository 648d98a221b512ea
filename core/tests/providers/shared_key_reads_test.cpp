// Reads of one entry that overlap make one ask of the credential store and
// all get its answer, a failure too; a write ends the sharing; a read whose
// job is dropped still answers. Through the real runtime's credential pool
// with a store frozen until the test lets it go.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <future>
#include <memory>
#include <vector>

#include "testing/gated_key_store.hpp"
#include "providers/api_key_read.hpp"
#include "providers/shared_key_reads.hpp"

namespace talvio {
namespace {

using namespace std::chrono_literals;
using testing::GatedKeyStore;
using ApiKeyRead = Result<Result<std::optional<std::string>, KeyError>, std::string>;

const KeyEntry kOpenAi = KeyEntry::api_key(KeyGroup::OpenAi);

// Starts a read of the OpenAI key on the runtime; its answer comes later.
std::future<ApiKeyRead> read_later(Runtime& runtime, const KeyStorePtr& keys) {
  auto answered = std::make_shared<std::promise<ApiKeyRead>>();
  auto future = answered->get_future();
  runtime.spawn([&runtime, keys, answered]() -> awaitable<void> {
    answered->set_value(co_await read_api_key_later(runtime, keys, KeyGroup::OpenAi));
  });
  return future;
}

// Waits until `n` callers wait on the reads under way.
bool joined(const SharedKeyReads& keys, std::size_t n) {
  for (int i = 0; i < 30000 && keys.waiters() < n; ++i) std::this_thread::sleep_for(1ms);
  return keys.waiters() == n;
}
// A store frozen until the test lets it go (at the end, whatever failed,
// so that the runtime's threads can be joined), shared, with `stored` as the
// OpenAI key.
struct Frozen {
  explicit Frozen(std::string stored) { store->put(kOpenAi, std::move(stored)); }
  ~Frozen() { store->open(); }
  // `n` reads started together; returns once all wait on the one ask.
  std::vector<std::future<ApiKeyRead>> start_reads(int n) {
    std::vector<std::future<ApiKeyRead>> reads;
    for (int i = 0; i < n; ++i) reads.push_back(read_later(runtime, keys));
    EXPECT_TRUE(joined(*keys, static_cast<std::size_t>(n)));
    return reads;
  }
  // What each of them got.
  static std::vector<ApiKeyRead> answers(std::vector<std::future<ApiKeyRead>>& reads) {
    std::vector<ApiKeyRead> got;
    for (auto& read : reads) {
      EXPECT_EQ(read.wait_for(30s), std::future_status::ready);
      got.push_back(read.get());
    }
    return got;
  }
  std::shared_ptr<GatedKeyStore> store = std::make_shared<GatedKeyStore>();
  std::shared_ptr<SharedKeyReads> keys = SharedKeyReads::over(store);
  Runtime runtime{2, 2, 2};
};

TEST(SharedKeyReads, OverlappingReadsAskOnceAndAllGetTheAnswer) {
  Frozen f("  sk-shared \n");
  // More than the credential pool has threads: every one of them waits
  // without a thread, on the one ask.
  auto reads = f.start_reads(8);
  // A blocking reader joins the same ask.
  auto blocking = std::async(std::launch::async, [&] { return f.keys->get(kOpenAi); });
  ASSERT_TRUE(joined(*f.keys, 9));
  f.store->open();
  for (auto& got : Frozen::answers(reads)) {
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got.value().ok());
    EXPECT_EQ(got.value().value(), std::optional<std::string>("sk-shared"));
  }
  ASSERT_EQ(blocking.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(blocking.get().value(), std::optional<std::string>("  sk-shared \n"));
  EXPECT_EQ(f.store->asked(), 1);
  EXPECT_EQ(f.keys->under_way(), 0u);
  // Once answered, the next read asks again: nothing is kept.
  auto again = read_later(f.runtime, f.keys);
  ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.store->asked(), 2);
}

TEST(SharedKeyReads, AFailureAnswersEveryoneWhoWaitedOnIt) {
  Frozen f("sk-locked-away");
  auto reads = f.start_reads(5);
  f.store->open_locked();
  for (auto& got : Frozen::answers(reads)) {
    ASSERT_TRUE(got.ok());
    ASSERT_FALSE(got.value().ok());
    EXPECT_EQ(got.value().error().kind, KeyError::Kind::Unavailable);
  }
  EXPECT_EQ(f.store->asked(), 1);
}

TEST(SharedKeyReads, AReadAfterAWriteAsksAnewAndGetsTheNewKey) {
  Frozen f("sk-old");
  auto before = f.start_reads(1);
  ASSERT_TRUE(f.keys->set(kOpenAi, "sk-new").ok());
  // The one begun before the write is not joined: the new read asks.
  auto after = f.start_reads(1);
  for (int i = 0; i < 30000 && f.store->asked() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(f.store->asked(), 2);
  f.store->open();
  EXPECT_EQ(Frozen::answers(after).at(0).value().value(), std::optional<std::string>("sk-new"));
  EXPECT_TRUE(Frozen::answers(before).at(0).ok());
}

TEST(SharedKeyReads, AReadWhoseJobIsDroppedIsAnsweredAndLeavesNothingBehind) {
  auto store = std::make_shared<GatedKeyStore>();
  store->open();
  store->put(kOpenAi, "sk-after");
  auto keys = SharedKeyReads::over(store);
  std::vector<KeyStore::ReadOutcome> answers;
  // A pool that drops its job unrun, as a stopped one does.
  KeyStore::Post dropping = [](std::function<void()> job) { (void)job; };
  keys->read_later(kOpenAi, dropping, [&](KeyStore::ReadOutcome o) { answers.push_back(std::move(o)); });
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_FALSE(answers[0].ok());
  EXPECT_EQ(answers[0].error(), "the read of the credential store was dropped");
  EXPECT_EQ(keys->under_way(), 0u);
  // A pool that refuses the job outright answers the same way.
  KeyStore::Post refusing = [](std::function<void()>) { throw std::runtime_error("no pool"); };
  keys->read_later(kOpenAi, refusing, [&](KeyStore::ReadOutcome o) { answers.push_back(std::move(o)); });
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[1].ok());
  // Nothing of either is left to join: the next read asks.
  EXPECT_EQ(keys->get(kOpenAi).value(), std::optional<std::string>("sk-after"));
}

}  // namespace
}  // namespace talvio
