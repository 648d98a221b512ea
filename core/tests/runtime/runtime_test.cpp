/*
 * Checks how a runtime moves coroutine tasks between its workers and the pools that run blocking
 * jobs. Each test spawns tasks that await a job, then blocks the test thread on a future until the
 * tasks have reported through a promise. Results are checked only after that wait.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

using namespace talvio;

namespace {

// Blocks the caller until the task has delivered its value, which keeps the promise captured by
// reference alive. Since make is a plain function pointer, a lambda passed here cannot capture and
// gets the runtime as its argument.
template <class T>
T run_on(Runtime& rt, awaitable<T> (*make)(Runtime&)) {
  std::promise<T> done;
  auto result = done.get_future();
  rt.spawn([&rt, &done, make]() -> awaitable<void> { done.set_value(co_await make(rt)); });
  return result.get();
}

}  // namespace

TEST(Runtime, BlockingJobRunsOffTheWorkersAndResumesOnThem) {
  Runtime rt(2, 2);
  std::promise<std::pair<bool, bool>> where;
  rt.spawn([&]() -> awaitable<void> {
    auto job_on_worker = co_await rt.run_blocking(
        [&] { return rt.workers().get_executor().running_in_this_thread(); });
    bool back_on_worker = rt.workers().get_executor().running_in_this_thread();
    where.set_value({job_on_worker.value(), back_on_worker});
  });
  auto [job_on_worker, back_on_worker] = where.get_future().get();
  EXPECT_FALSE(job_on_worker);
  EXPECT_TRUE(back_on_worker);
}

TEST(Runtime, ThrowingJobBecomesAFailureText) {
  Runtime rt(2, 2);
  auto result = run_on<Result<int, std::string>>(rt, [](Runtime& r) -> awaitable<Result<int, std::string>> {
    // The explicit int is needed: a body that only throws would deduce void.
    co_return co_await r.run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "disk on fire");
}

TEST(Runtime, VoidJobsAndConcurrentTasks) {
  Runtime rt(2, 4);
  std::atomic<int> ran{0};
  std::promise<void> all;
  std::atomic<int> left{8};
  for (int i = 0; i < 8; ++i) {
    rt.spawn([&]() -> awaitable<void> {
      auto r = co_await rt.run_blocking([&] { ran.fetch_add(1); });
      EXPECT_TRUE(r.ok());
      // fetch_sub returns the old count, so just the task taking it from 1 to 0 fulfils the
      // promise; a second set_value would throw.
      if (left.fetch_sub(1) == 1) all.set_value();
    });
  }
  all.get_future().get();
  EXPECT_EQ(ran.load(), 8);
}

// Jobs that wait on the credential store fill only the credential pool: the
// blocking pool still runs everything else, and a held job resumes its task
// once it is let go.
TEST(Runtime, CredentialJobsThatHangLeaveTheBlockingPoolFree) {
  Runtime rt(1, 1, 2);
  std::promise<void> let_go;
  std::shared_future<void> gate = let_go.get_future().share();
  std::atomic<int> resumed{0};
  std::promise<void> all_resumed;
  for (int i = 0; i < 4; ++i) {
    rt.spawn([&, gate]() -> awaitable<void> {
      auto held = [gate] { gate.wait(); };
      auto r = co_await rt.run_on_credentials(std::move(held));
      EXPECT_TRUE(r.ok());
      // The old value 3 marks the fourth and last task to resume.
      if (resumed.fetch_add(1) == 3) all_resumed.set_value();
    });
  }
  auto other = run_on<Result<int, std::string>>(
      rt, [](Runtime& r) -> awaitable<Result<int, std::string>> { co_return co_await r.run_blocking([] { return 7; }); });
  EXPECT_EQ(other.value(), 7);
  // Must come before the gate opens: 7 arrived while all four jobs were still held.
  EXPECT_EQ(resumed.load(), 0);
  let_go.set_value();
  all_resumed.get_future().get();
}
