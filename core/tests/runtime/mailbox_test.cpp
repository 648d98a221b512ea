// The mailbox between threads and one awaiting consumer: order, limits,
// closing, and pushes that race with the start of a wait.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <future>
#include <thread>
#include <vector>

#include "runtime/mailbox.hpp"
#include "runtime/runtime.hpp"

namespace talvio {
namespace {

using namespace std::chrono_literals;

template <class T>
T run_on(Runtime& runtime, awaitable<T> task) {
  std::promise<T> done;
  auto future = done.get_future();
  boost::asio::co_spawn(
      runtime.workers(), [&done, &task]() -> awaitable<void> { done.set_value(co_await std::move(task)); },
      boost::asio::detached);
  return future.get();
}

TEST(Mailbox, ItemsFromAnotherThreadArriveInOrderWithoutLoss) {
  Runtime runtime{4, 1};
  auto box = Mailbox<int>::create();
  constexpr int kCount = 20000;
  std::thread producer([box] {
    for (int i = 0; i < kCount; ++i) {
      box->push(i);
      if (i % 97 == 0) std::this_thread::yield();
    }
  });
  auto consume = [box]() -> awaitable<int> {
    int expected = 0;
    while (expected < kCount) {
      auto got = co_await box->pop(std::nullopt);
      if (!got.ok() || got.value() != expected) co_return -1;
      ++expected;
    }
    co_return expected;
  };
  EXPECT_EQ(run_on(runtime, consume()), kCount);
  producer.join();
}

TEST(Mailbox, LimitAndClose) {
  Runtime runtime{2, 1};
  auto box = Mailbox<int>::create();
  // A limit of zero may pass before the wait is even in place; it still
  // ends the wait.
  for (auto limit : {0ms, 20ms}) {
    auto timed = [box, limit]() -> awaitable<bool> {
      auto got = co_await box->pop(limit);
      co_return !got.ok() && got.error() == MailboxEnd::TimedOut;
    };
    EXPECT_TRUE(run_on(runtime, timed())) << limit.count() << " ms";
  }

  box->push(7);
  std::thread closer([box] {
    std::this_thread::sleep_for(20ms);
    box->close();
  });
  auto drained = [box]() -> awaitable<std::vector<int>> {
    std::vector<int> seen;
    // The item queued before the close is still taken; then a wait without
    // a limit wakes up at the close.
    auto first = co_await box->pop(std::nullopt);
    if (first.ok()) seen.push_back(first.value());
    auto second = co_await box->pop(std::nullopt);
    seen.push_back(!second.ok() && second.error() == MailboxEnd::Closed ? -1 : 0);
    co_return seen;
  };
  EXPECT_EQ(run_on(runtime, drained()), (std::vector<int>{7, -1}));
  closer.join();
  EXPECT_FALSE(box->push(8));
}

// Many consumers on a multi-threaded runtime wait with time limits while
// pushes come from plain threads and from tasks on other workers, so pushes,
// expiring limits and the start of each wait overlap all the time. Every
// item must arrive once and in order, and every consumer must end at the
// close. A wait whose timer is touched by two threads at once shows up here
// as a hang, a crash or (under ThreadSanitizer) a data race.
TEST(Mailbox, TimedWaitsRaceWithPushesFromOtherThreadsAndWorkers) {
  constexpr int kBoxes = 4;
  constexpr int kPushes = 25000;
  Runtime runtime{4, 1};

  struct Seen {
    int received = 0;
    bool in_order = true;
  };
  std::array<std::shared_ptr<Mailbox<int>>, kBoxes> boxes;
  std::vector<std::future<Seen>> consumers;
  for (int b = 0; b < kBoxes; ++b) {
    boxes[b] = Mailbox<int>::create();
    auto promise = std::make_shared<std::promise<Seen>>();
    consumers.push_back(promise->get_future());
    auto consume = [box = boxes[b], promise, b]() -> awaitable<void> {
      // Limits that expire at once, soon, and never in practice, plus
      // waits without one: each start of a wait meets a different race.
      const std::array<std::optional<std::chrono::milliseconds>, 4> limits{0ms, 1ms, 10s, std::nullopt};
      Seen seen;
      for (unsigned turn = b;; ++turn) {
        auto got = co_await box->pop(limits[turn % limits.size()]);
        if (got.ok()) {
          seen.in_order = seen.in_order && got.value() == seen.received;
          ++seen.received;
        } else if (got.error() == MailboxEnd::Closed) {
          break;
        }
      }
      promise->set_value(seen);
    };
    runtime.spawn(std::move(consume));
  }

  // Two boxes are fed from plain threads, two from tasks on the workers
  // that hand the worker over now and then, so a push often lands on one
  // worker while the wait starts on another.
  std::vector<std::thread> threads;
  for (int b = 0; b < kBoxes / 2; ++b) {
    threads.emplace_back([box = boxes[b]] {
      for (int i = 0; i < kPushes; ++i) {
        box->push(i);
        if (i % 3 == 0) std::this_thread::yield();
      }
      box->close();
    });
  }
  for (int b = kBoxes / 2; b < kBoxes; ++b) {
    auto produce = [box = boxes[b]]() -> awaitable<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      for (int i = 0; i < kPushes; ++i) {
        box->push(i);
        if (i % 3 == 0) co_await boost::asio::post(executor, boost::asio::use_awaitable);
      }
      box->close();
    };
    runtime.spawn(std::move(produce));
  }

  // Pushing never waits, so the threads end whatever the consumers do.
  for (auto& t : threads) t.join();
  for (int b = 0; b < kBoxes; ++b) {
    // A generous bound only so that a lost wake-up fails instead of hanging
    // the whole suite; a sound mailbox finishes in a fraction of it.
    ASSERT_EQ(consumers[b].wait_for(120s), std::future_status::ready) << "consumer " << b << " never finished";
    const Seen seen = consumers[b].get();
    EXPECT_EQ(seen.received, kPushes) << "consumer " << b;
    EXPECT_TRUE(seen.in_order) << "consumer " << b;
  }
}

}  // namespace
}  // namespace talvio
