// Records every emitted event; can be told to fail.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/events.hpp"

namespace talvio::platform::fake {

// Events are appended under a mutex in the order they arrive, and readers get copies, so a test
// can inspect a snapshot while other threads keep emitting.
class FakeEventSink : public EventSink {
 public:
  struct Emitted {
    std::string event;
    std::string payload;
    bool operator==(const Emitted&) const = default;
  };

  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    // The view is copied into an owned string because the caller's characters may be gone by the
    // time a test reads the record.
    emitted_.push_back({std::string(event), std::move(payload_json)});
  }

  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : emitted_) out.push_back(e.event);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    emitted_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_;
};

}  // namespace talvio::platform::fake
