// One thread of its own that tries again, on a timer, to write what could be
// written nowhere (the texts and recordings held in memory), so that they
// reach the disk once room returns even when no page writes: 1 s after the
// first try, the pause doubling up to 5 s, for as long as something is
// held. A nudge tries at once (a write that landed says room is back). The
// thread is made at the first nudge: a program that never holds anything
// has none. It blocks only on the disk and on a bounded credential-store
// ask, never on a thread pool that may be taken by jobs waiting on a frozen
// keyring.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace talvio::desktop {

class RetryWorker {
 public:
  // One try; answers whether something is still held (then the worker
  // tries again after its pause).
  using Attempt = std::function<bool()>;

  static constexpr std::chrono::milliseconds kFirstPause{1000};
  static constexpr std::chrono::milliseconds kLongestPause{5000};

  RetryWorker() = default;
  RetryWorker(const RetryWorker&) = delete;
  RetryWorker& operator=(const RetryWorker&) = delete;
  // Stops the thread and waits for a try under way.
  ~RetryWorker();

  // Something is held: `attempt` is tried after the pause, and again
  // while it answers that something is still held (the newest attempt
  // given is the one tried from then on). false when no thread could be
  // made (the next call tries again to make one).
  bool hold(Attempt attempt);
  // Tries `attempt` at once, and from then on as `hold` does.
  bool nudge(Attempt attempt);
  // How many tries have ended (tests wait for one).
  unsigned tries() const;
  // Waits, at most `limit`, until more than `after` tries have ended.
  bool wait_for_tries(unsigned after, std::chrono::milliseconds limit) const;

 private:
  void run();
  bool start(Attempt attempt, bool due);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Attempt attempt_;
  bool due_ = false;
  bool holding_ = false;
  std::uint64_t asked_ = 0;  // hold and nudge calls so far
  bool stopping_ = false;
  unsigned tries_ = 0;
  std::thread thread_;
};

}  // namespace talvio::desktop
