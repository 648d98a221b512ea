// What the ends tests wait on: a credential store that answers only when
// the test lets it (shared with the texts suite), and the program's log as
// it is written.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/diagnostics.hpp"
#include "testing/gated_key_store.hpp"

namespace talvio::desktop::dictation_suite {

using testing::GatedKeyStore;

// The program's log as it is written, for the moments a test waits for.
class LogWatch {
 public:
  LogWatch() {
    observe_log_for_tests([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    });
  }
  ~LogWatch() { observe_log_for_tests(nullptr); }
  bool saw(std::string_view part) {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
  }
  bool wait_for(std::string_view part) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& line) { return line.find(part) != std::string::npos; });
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace talvio::desktop::dictation_suite
