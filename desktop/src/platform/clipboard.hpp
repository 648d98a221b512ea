// Plain-text writes to the system clipboard (the page may never read it).
#pragma once

#include <string>

#include "util/result.hpp"

namespace talvio::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Status<std::string> write_text(const std::string& text) = 0;
};

}  // namespace talvio::platform
