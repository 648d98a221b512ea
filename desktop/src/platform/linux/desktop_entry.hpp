// The start-at-login entry as an XDG desktop entry, written by hand because
// its Exec line has its own quoting: the program path in double quotes with
// `"`, `` ` ``, `$` and `\` escaped, then the string escape of `\` applied
// again, and `%` doubled (a field code otherwise).
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace talvio::platform::linux_desktop {

inline Result<std::string, std::string> desktop_exec_line(std::string_view program, std::string_view argument) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '\n' || c == '\r' || c == '\0') {
      return err(std::string("the program path cannot be written into a start-at-login entry"));
    }
    if (c == '"' || c == '`' || c == '$') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted + " " + std::string(argument);
}

inline std::string desktop_entry_text(std::string_view name, const std::string& exec_line) {
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += name;
  text += "\nExec=" + exec_line + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

}  // namespace talvio::platform::linux_desktop
