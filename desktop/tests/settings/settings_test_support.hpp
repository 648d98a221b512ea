// Shared helpers of the settings tests: readable failure output for records
// and a temporary folder per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "state/settings.hpp"
#include "testing/temp_folder.hpp"

namespace talvio::desktop {

inline void PrintTo(const Settings& settings, std::ostream* os) { *os << settings_to_json(settings); }

}  // namespace talvio::desktop

namespace settings_test {

namespace fs = std::filesystem;

using TempFolder = talvio::testing::TempFolder;

inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace settings_test
