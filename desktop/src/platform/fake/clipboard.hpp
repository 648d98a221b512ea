// A clipboard held in a string.
#pragma once

#include <mutex>
#include <string>

#include "platform/clipboard.hpp"

namespace talvio::platform::fake {

// Each successful write replaces the stored string, and one mutex guards both the write and the
// read-back.
class FakeClipboard : public Clipboard {
 public:
  bool fail = false;

  Status<std::string> write_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    // Failing before the assignment keeps the previous text readable.
    if (fail) return err(std::string("clipboard unavailable"));
    text_ = text;
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace talvio::platform::fake
