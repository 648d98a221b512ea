#include "platform/linux/web_process.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#ifndef TALVIO_WEB_ENGINE_PROCESS
#error "TALVIO_WEB_ENGINE_PROCESS must name the web engine's helper program"
#endif

namespace talvio::platform::linux_desktop {

namespace {

// Names the launcher this program set, for the programs it starts: a value
// equal to it was not the user's but an earlier program's (the one an update
// replaced, whose folder, launcher included, goes away).
constexpr const char* kRoutedMark = "TALVIO_WEB_PROCESS_ROUTED";

}  // namespace

std::string route_web_processes(const std::filesystem::path& program) {
  const char* set = std::getenv("QTWEBENGINEPROCESS_PATH");
  const char* mark = std::getenv(kRoutedMark);
  const bool inherited = set && mark && std::string(set) == mark;
  ::unsetenv(kRoutedMark);
  if (set && *set && !inherited) return {};
  if (inherited) ::unsetenv("QTWEBENGINEPROCESS_PATH");
  std::error_code failed;
  // The program's real folder: a link to it (the tree's bin/talvio) has
  // no launcher beside it.
  const auto real = std::filesystem::canonical(program, failed);
  if (failed) return {};
  const std::string launcher = (real.parent_path() / kWebProcessLauncher).string();
  if (::access(launcher.c_str(), X_OK) != 0 || ::access(TALVIO_WEB_ENGINE_PROCESS, X_OK) != 0) return {};
  if (::setenv("QTWEBENGINEPROCESS_PATH", launcher.c_str(), 1) != 0) return {};
  ::setenv(kRoutedMark, launcher.c_str(), 1);
  return launcher;
}

}  // namespace talvio::platform::linux_desktop
