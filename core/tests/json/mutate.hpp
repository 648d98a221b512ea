// Random small damage to a JSON text for the reader's and the scanner's
// mutation tests: one to three bytes erased, inserted or replaced, drawn
// from `alphabet`.
#pragma once

#include <random>
#include <string>
#include <string_view>

namespace talvio::json::testing {

inline void mutate(std::string& s, std::mt19937& rng, std::string_view alphabet) {
  for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n; ++m) {
    const std::size_t pos = rng() % (s.size() + 1);
    const char c = alphabet[rng() % alphabet.size()];
    switch (rng() % 3) {
      case 0: if (pos < s.size()) s.erase(pos, 1); break;
      case 1: s.insert(pos, 1, c); break;
      default: if (pos < s.size()) s[pos] = c; break;
    }
  }
}

}  // namespace talvio::json::testing
