#include "app/retry_worker.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "common/diagnostics.hpp"
#include "runtime/runtime.hpp"

namespace talvio::desktop {

RetryWorker::~RetryWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (!thread_.joinable()) return;
  // The last holder of what owns the worker may let go of it on the
  // worker's own thread.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool RetryWorker::hold(Attempt attempt) { return start(std::move(attempt), false); }

bool RetryWorker::nudge(Attempt attempt) { return start(std::move(attempt), true); }

bool RetryWorker::start(Attempt attempt, bool due) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    attempt_ = std::move(attempt);
    holding_ = true;
    ++asked_;
    due_ = due_ || due;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error& e) {
        log_could_not("start the thread that tries again to write what is held", e.what());
        return false;
      }
    }
  }
  changed_.notify_all();
  return true;
}

unsigned RetryWorker::tries() const {
  std::lock_guard lock(mutex_);
  return tries_;
}

bool RetryWorker::wait_for_tries(unsigned after, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return tries_ > after; });
}

void RetryWorker::run() {
  std::unique_lock lock(mutex_);
  auto pause = kFirstPause;
  for (;;) {
    changed_.wait(lock, [this] { return due_ || holding_ || stopping_; });
    if (stopping_) return;
    // Held: the pause comes first, unless a nudge cuts it short.
    bool waited = false;
    if (!due_) {
      changed_.wait_for(lock, pause, [this] { return due_ || stopping_; });
      if (stopping_) return;
      waited = !due_;
    }
    due_ = false;
    Attempt attempt = attempt_;
    const auto asked = asked_;
    lock.unlock();
    bool still = false;
    try {
      still = attempt && attempt();
    } catch (...) {
      // A failed allocation, say: what is held stays held; try again later.
      still = true;
      try {
        log_could_not("try again to write what is held", describe_exception(std::current_exception()));
      } catch (...) {
      }
    }
    lock.lock();
    ++tries_;
    // Held anew while the try ran: what it found may be older than that.
    holding_ = still || asked_ != asked;
    pause = still && waited ? std::min(pause * 2, kLongestPause) : kFirstPause;
    changed_.notify_all();
  }
}

}  // namespace talvio::desktop
