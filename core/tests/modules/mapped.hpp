// Whether a file whose path holds `library` is mapped into this process.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace talvio::test_support {

inline bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str().find(library) != std::string::npos;
}

}  // namespace talvio::test_support
