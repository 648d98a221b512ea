// Runs a test under a locale whose decimal separator is a comma (German),
// as the desktop app does once Qt has set the C library's locale from the
// environment. The locale comes from the system when it is installed there,
// else it is built into the test's own folder from the locale sources
// (Debian's `locales` package, installed by scripts/install-deps.sh) and
// found through LOCPATH. The locale before is restored at the end.
#pragma once

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "testing/temp_folder.hpp"

namespace talvio::testing {

class CommaLocale {
 public:
  static constexpr const char* kName = "de_DE.UTF-8";

  CommaLocale() {
    if (const char* before = std::setlocale(LC_ALL, nullptr)) before_ = before;
    if (std::setlocale(LC_ALL, kName)) {
      active_ = true;
      return;
    }
    const std::string dir = folder_.path().string();
    const std::string command = "localedef -i de_DE -f UTF-8 '" + dir + "/" + kName + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      why_ = "could not build " + std::string(kName) + " with localedef (are the locale sources installed?)";
      return;
    }
    if (const char* path = std::getenv("LOCPATH")) locpath_before_ = path;
    ::setenv("LOCPATH", dir.c_str(), 1);
    active_ = std::setlocale(LC_ALL, kName) != nullptr;
    if (!active_) why_ = "the built locale " + std::string(kName) + " could not be set";
  }
  ~CommaLocale() {
    std::setlocale(LC_ALL, before_.c_str());
    if (locpath_before_) {
      ::setenv("LOCPATH", locpath_before_->c_str(), 1);
    } else {
      ::unsetenv("LOCPATH");
    }
  }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  // Whether the locale is in force and writes 1.25 as "1,25"; `why` says
  // what went wrong otherwise.
  bool active() const {
    if (!active_) return false;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2f", 1.25);
    return std::string(buf) == "1,25";
  }
  const std::string& why() const { return why_; }

 private:
  TempFolder folder_;
  std::string before_ = "C";
  std::optional<std::string> locpath_before_;
  bool active_ = false;
  std::string why_;
};

}  // namespace talvio::testing
