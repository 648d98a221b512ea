// Start at login: one entry that launches this program with "--autostart".
#pragma once

#include <string>

#include "util/result.hpp"

namespace talvio::platform {

inline constexpr const char* kAutostartArgument = "--autostart";

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool, std::string> is_enabled() = 0;
  virtual Status<std::string> enable() = 0;
  virtual Status<std::string> disable() = 0;
};

}  // namespace talvio::platform
