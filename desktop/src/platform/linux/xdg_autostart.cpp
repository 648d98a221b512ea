/*
 * Keeps start at login as the mere presence of one desktop entry file: nothing is cached, so each
 * call asks the disk anew. enable() builds the whole text from program_ and replaces the file, and
 * repoint_if() goes through enable() once it has found an entry to change. File system errors come
 * back as text.
 */
#include "platform/linux/xdg_autostart.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/linux/desktop_entry.hpp"
#include "store/atomic_file.hpp"

namespace talvio::platform::linux_desktop {

Result<std::filesystem::path, std::string> XdgAutostart::default_entry_path() {
  std::filesystem::path base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // A relative value is passed over like an empty one: with XDG_CONFIG_HOME=conf and HOME=/home/u
  // the base is /home/u/.config.
  if (config && *config && std::filesystem::path(config).is_absolute()) {
    base = config;
  } else if (home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return err(std::string("neither XDG_CONFIG_HOME nor HOME is set"));
  }
  return base / "autostart" / "app.talvio.desktop.desktop";
}

Result<bool, std::string> XdgAutostart::is_enabled() {
  std::error_code error;
  const bool exists = std::filesystem::is_regular_file(entry_, error);
  // A missing entry can set the error too; it means "not enabled", not a failure.
  if (error && error != std::errc::no_such_file_or_directory) return err(error.message());
  return exists;
}

Status<std::string> XdgAutostart::enable() {
  auto exec = desktop_exec_line(program_, kAutostartArgument);
  if (!exec.ok()) return err(std::move(exec).error());
  std::error_code error;
  std::filesystem::create_directories(entry_.parent_path(), error);
  if (error) return err("could not create " + entry_.parent_path().string() + ": " + error.message());
  const std::string text = desktop_entry_text("Talvio", *exec);
  auto written = talvio::write_file_atomic(entry_, std::string_view(text));
  if (!written.ok()) return err("could not write " + entry_.string() + ": " + written.error().message());
  return {};
}

Result<bool, std::string> XdgAutostart::repoint_if(const std::function<bool(const std::filesystem::path&)>& stale) {
  std::ifstream in(entry_);
  // An entry that cannot be opened ends here, so a start at login that was turned off is not
  // turned on again.
  if (!in) return false;
  std::string line;
  std::optional<std::string> program;
  while (std::getline(in, line)) {
    if (line.starts_with("Exec=")) {
      program = desktop_exec_program(std::string_view(line).substr(5));
      break;
    }
  }
  // Only the first Exec line counts, and `stale` is asked last, about a program other than this
  // one.
  if (!program || *program == program_ || !stale(*program)) return false;
  auto written = enable();
  if (!written.ok()) return err(std::move(written).error());
  return true;
}

Status<std::string> XdgAutostart::disable() {
  std::error_code error;
  std::filesystem::remove(entry_, error);
  // Removing an entry that is already gone succeeds.
  if (error && error != std::errc::no_such_file_or_directory) {
    return err("could not remove " + entry_.string() + ": " + error.message());
  }
  return {};
}

}  // namespace talvio::platform::linux_desktop
