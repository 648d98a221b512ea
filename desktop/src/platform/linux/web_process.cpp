#include "platform/linux/web_process.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#ifndef TALVIO_WEB_ENGINE_PROCESS
#error "TALVIO_WEB_ENGINE_PROCESS must name the web engine's helper program"
#endif

namespace talvio::platform::linux_desktop {

namespace {

constexpr const char* kEngineVariable = "QTWEBENGINEPROCESS_PATH";

// Earlier versions of this program set it beside the engine's variable,
// naming their launcher, for the programs they started: a value equal to it
// was not the user's but the replaced program's (whose folder, launcher
// included, goes away).
constexpr const char* kRoutedMark = "TALVIO_WEB_PROCESS_ROUTED";

// What the user had set for the engine, once the routing is decided;
// written before any other thread runs, only read after.
struct Decided {
  bool done = false;
  std::optional<std::string> users_value;
};
Decided decided;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

bool names(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
}

}  // namespace

std::string route_web_processes(const std::filesystem::path& program) {
  const auto set = env(kEngineVariable);
  const auto mark = env(kRoutedMark);
  const bool inherited = set && mark && *set == *mark;
  ::unsetenv(kRoutedMark);
  // Ours alone: one handed down is no choice of the user's.
  ::unsetenv(kWebProcessHelperVariable);
  if (inherited) ::unsetenv(kEngineVariable);
  decided = {true, inherited ? std::nullopt : set};
  // An empty value is no helper program: the engine's own then.
  const bool users_helper = set && !set->empty() && !inherited;
  const std::string helper = users_helper ? *set : std::string(TALVIO_WEB_ENGINE_PROCESS);
  std::error_code failed;
  // The program's real folder: a link to it (the tree's bin/talvio) has
  // no launcher beside it.
  const auto real = std::filesystem::canonical(program, failed);
  if (failed) return {};
  const std::string launcher = (real.parent_path() / kWebProcessLauncher).string();
  if (::access(launcher.c_str(), X_OK) != 0 || ::access(helper.c_str(), X_OK) != 0) return {};
  if (users_helper && ::setenv(kWebProcessHelperVariable, helper.c_str(), 1) != 0) return {};
  if (::setenv(kEngineVariable, launcher.c_str(), 1) != 0) {
    ::unsetenv(kWebProcessHelperVariable);
    return {};
  }
  return launcher;
}

std::vector<std::string> environment_for_children() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    if (names(text, kWebProcessHelperVariable) || names(text, kRoutedMark)) continue;
    if (decided.done && names(text, kEngineVariable)) continue;
    entries.emplace_back(text);
  }
  if (decided.done && decided.users_value) {
    entries.push_back(std::string(kEngineVariable) + "=" + *decided.users_value);
  }
  return entries;
}

}  // namespace talvio::platform::linux_desktop
