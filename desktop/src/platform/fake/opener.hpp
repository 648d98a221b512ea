// Keeps the opened addresses instead of starting a browser.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/opener.hpp"

namespace talvio::platform::fake {

// Addresses are kept in call order, repeats included, and read back as a copy taken under the same
// mutex.
class FakeOpener : public Opener {
 public:
  bool fail = false;

  Status<std::string> open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    // A refused address is not recorded; it appears only in the error text.
    if (fail) return err(std::string("no handler for ") + std::string(url));
    opened_.emplace_back(url);
    return {};
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

}  // namespace talvio::platform::fake
