// Start at login as a flag.
#pragma once

#include <string>

#include "platform/autostart.hpp"

namespace talvio::platform::fake {

// Enabling and disabling share one setter on a public flag, which a test can also preset or read
// directly.
class FakeAutostart : public Autostart {
 public:
  bool enabled = false;
  bool fail = false;

  Result<bool, std::string> is_enabled() override {
    if (fail) return err(std::string("autostart unavailable"));
    return enabled;
  }
  Status<std::string> enable() override { return set(true); }
  Status<std::string> disable() override { return set(false); }

 private:
  Status<std::string> set(bool on) {
    // Comes after the failure check, so a refused change leaves the flag as it was.
    if (fail) return err(std::string("autostart unavailable"));
    enabled = on;
    return {};
  }
};

}  // namespace talvio::platform::fake
