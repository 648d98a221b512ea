// The wind-ups of what the user made (commands/wind_up.hpp runs them) and
// what ties them together. Its rules:
//
// - Two wind-ups never overlap: the second (the program's end while a
//   page's is still writing) waits for the first, and so never ends the
//   process under a write in progress.
// - A wind-up counts as running from the moment its page ends, before it
//   reaches a thread, so that a list of the kept recordings or a take of the
//   draft asked for right after waits for it (within a limit).
// - The program's end runs once: a later caller waits for the first one's
//   wind-up and gets its report.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace talvio::desktop {

struct WindUpReport {
  bool recording_stopped = false;
  std::size_t kept = 0;
  // Recordings that could not be written: they stay held in memory, owned
  // by no page, and the next end tries again. Their ids.
  std::vector<std::uint64_t> failed;
  // A step failed (it is in the log); what it would have settled is held.
  bool step_failed = false;
  // The program's end only: every recording still held once it is over
  // (named in the log as lost), and whether the page's texts had reached
  // no disk.
  std::vector<std::uint64_t> lost;
  bool texts_lost = false;
  // Whether the end lost something or could not tell: the program then
  // ends with status 1.
  bool lost_something() const {
    return !failed.empty() || !lost.empty() || step_failed || texts_lost;
  }
};

class WindUps {
 public:
  using Resume = std::function<void()>;

  // Held by the wind-up while it runs.
  std::mutex& winding() { return winding_; }

  void begin() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void end() {
    std::vector<Resume> ready;
    {
      std::lock_guard lock(mutex_);
      if (--running_ == 0) ready.swap(idle_waiters_);
    }
    for (auto& resume : ready) resume();
  }
  // `resume` runs once none runs; true (and `resume` not kept) when none
  // does now.
  bool when_idle(Resume resume) {
    std::lock_guard lock(mutex_);
    if (running_ == 0) return true;
    idle_waiters_.push_back(std::move(resume));
    return false;
  }

  // Runs `finish` once; every caller gets its report.
  template <class Finish>
  WindUpReport program_end(Finish&& finish) {
    std::call_once(program_once_, [&] { program_report_ = finish(); });
    return program_report_;
  }

 private:
  std::mutex winding_;
  std::mutex mutex_;
  int running_ = 0;
  std::vector<Resume> idle_waiters_;
  std::once_flag program_once_;
  WindUpReport program_report_;
};

}  // namespace talvio::desktop
