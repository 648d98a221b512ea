// The application handle every command receives: the async runtime, the
// platform facilities, and the two managed records (AppState, Services)
// that the set-up step publishes once and never replaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app/page_documents.hpp"
#include "app/retry_worker.hpp"
#include "platform/facilities.hpp"
#include "runtime/runtime.hpp"

namespace talvio::desktop {

class AppState;  // state/app_state.hpp
class Services;  // services/services.hpp
class UpdateService;  // app/updates.hpp

class AppHandle {
 public:
  AppHandle(Runtime& runtime, platform::Facilities facilities)
      : runtime_(runtime), facilities_(std::move(facilities)) {}

  Runtime& runtime() { return runtime_; }
  const platform::Facilities& platform() const { return facilities_; }

  void manage(std::shared_ptr<AppState> state) {
    std::lock_guard lock(mutex_);
    app_state_ = std::move(state);
  }
  void manage(std::shared_ptr<Services> services) {
    std::lock_guard lock(mutex_);
    services_ = std::move(services);
  }
  void manage(std::shared_ptr<UpdateService> updates) {
    std::lock_guard lock(mutex_);
    updates_ = std::move(updates);
  }
  // Null until the first updater operation builds it (or a test sets one).
  std::shared_ptr<UpdateService> update_service() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  // Null until published by the set-up step.
  std::shared_ptr<AppState> app_state() const {
    std::lock_guard lock(mutex_);
    return app_state_;
  }
  std::shared_ptr<Services> services() const {
    std::lock_guard lock(mutex_);
    return services_;
  }

  // The page now shown, as a number raised each time a page ends (see
  // PageDocuments). Each command carries the number of the page that sent
  // it: an ended page gets no answers, and what it started is not left
  // running for it.
  std::uint64_t page() const { return documents_.current(); }
  PageDocuments& documents() { return documents_; }
  const PageDocuments& documents() const { return documents_; }

  // Tries again to write the texts and recordings held in memory.
  RetryWorker& held_retry() { return held_retry_; }

  // Stamps a command as the dispatcher receives it: counted from 1 over
  // every command of this program. The page's calls come in in the order it
  // made them; the jobs they start may not run in that order, so whatever
  // must follow the page's order (the writes of its texts) compares these.
  std::uint64_t next_arrival() { return arrivals_.fetch_add(1) + 1; }

 private:
  Runtime& runtime_;
  platform::Facilities facilities_;
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> app_state_;
  std::shared_ptr<Services> services_;
  std::shared_ptr<UpdateService> updates_;
  PageDocuments documents_;
  std::atomic<std::uint64_t> arrivals_{0};
  // Last: its thread uses the members above, and ends before they go.
  RetryWorker held_retry_;
};

}  // namespace talvio::desktop
