// One running instance per user. The first launch holds the lock and hears
// about later launches; a later launch hands over its arguments and working
// folder and is told to end.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace talvio::platform {

struct Launch {
  std::vector<std::string> args;  // the program path first
  std::string working_dir;
  bool operator==(const Launch&) const = default;
};

class SingleInstance {
 public:
  enum class Role { First, Handed };

  virtual ~SingleInstance() = default;
  // First: this process holds the lock and `on_second` is called (on the
  // main thread) for each later launch. Handed: another instance runs and
  // has received `self`; this process should end.
  virtual Result<Role, std::string> acquire(const Launch& self,
                                            std::function<void(Launch)> on_second) = 0;
  // Lets go of the lock, so that a restarted process becomes the first.
  virtual void release() = 0;
};

}  // namespace talvio::platform
