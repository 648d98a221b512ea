// A folder of its own for a benchmark program's files, made on first use
// under the temporary folder and named after the program and its process;
// the program removes it when it ends.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace talvio::bench {

inline std::filesystem::path make_work_dir(const std::string& program) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("talvio-bench-" + program + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace talvio::bench
