// Opens an address with the system's default handler (the browser for web
// addresses). Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace talvio::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status<std::string> open_url(std::string_view url) = 0;
};

}  // namespace talvio::platform
