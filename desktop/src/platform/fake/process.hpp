// Remembers the requested exit code or restart instead of acting.
#pragma once

#include <optional>
#include <string>

#include "platform/process.hpp"

namespace talvio::platform::fake {

class FakeProcess : public Process {
 public:
  std::optional<int> exit_code;
  int relaunches = 0;
  bool fail_relaunch = false;

  void exit(int code) override { exit_code = code; }
  Status<std::string> relaunch() override {
    if (fail_relaunch) return err(std::string("cannot start a new process"));
    ++relaunches;
    return {};
  }
};

}  // namespace talvio::platform::fake
