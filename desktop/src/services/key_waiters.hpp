// Tasks that wait for one answer of the credential store without a thread
// each: the first to wait starts the one ask (on a thread of the credential
// store's own), the others join it, and all are resumed, each on its own
// executor, once it has answered. A credential store that never answers
// then holds that one thread, and the waiting tasks hold nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace talvio::desktop {

class KeyWaiters {
 public:
  // Resumes one waiting task on its own executor (it posts, never runs
  // the task on the caller's thread).
  using Handler = std::function<void()>;

  // Queues `handler` for the answer of the ask in flight; true when none
  // was in flight (the caller starts it, and calls answered() once it is
  // over).
  bool wait(Handler handler) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(handler));
    if (asking_) return false;
    asking_ = true;
    return true;
  }

  // The ask is over: everyone waiting resumes; the next wait starts a new
  // ask.
  void answered() {
    std::vector<Handler> waiting;
    {
      std::lock_guard lock(mutex_);
      asking_ = false;
      waiting.swap(waiting_);
    }
    for (auto& resume : waiting) resume();
  }

  // How many wait now (tests).
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

 private:
  mutable std::mutex mutex_;
  bool asking_ = false;
  std::vector<Handler> waiting_;
};

}  // namespace talvio::desktop
