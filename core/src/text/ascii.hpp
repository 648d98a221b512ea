// Comparing protocol words (header names, markers) without regard to the
// case of ASCII letters; every other byte must match exactly. Header-only so
// the modules that need it build it without the core library.
#pragma once

#include <cstddef>
#include <string_view>

namespace talvio {

inline bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace talvio
