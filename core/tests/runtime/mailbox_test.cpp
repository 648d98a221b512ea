// The mailbox between threads and one awaiting consumer: order, limits,
// closing, and pushes that race with the start of a wait.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>
#include <thread>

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
  auto timed = [box]() -> awaitable<bool> {
    auto got = co_await box->pop(20ms);
    co_return !got.ok() && got.error() == MailboxEnd::TimedOut;
  };
  EXPECT_TRUE(run_on(runtime, timed()));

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

}  // namespace
}  // namespace talvio
