// The start-at-login entry as an XDG desktop entry, written by hand because
// its Exec line has its own quoting: the program path in double quotes with
// `"`, `` ` ``, `$` and `\` escaped, then the string escape of `\` applied
// again, and `%` doubled (a field code otherwise).
#pragma once

#include <optional>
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

// The program an entry's Exec value launches: the reverse of
// desktop_exec_line, and a plain first word for an entry written by hand.
// None for a value that ends inside its quotes.
inline std::optional<std::string> desktop_exec_program(std::string_view value) {
  // The string escapes of the entry file first, then the Exec quoting.
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char e = i + 1 < value.size() ? value[i + 1] : '\0';
    if (value[i] == '\\' && (e == 's' || e == 'n' || e == 't' || e == 'r' || e == '\\')) {
      unescaped += e == 's' ? ' ' : e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : '\\';
      ++i;
    } else {
      unescaped += value[i];
    }
  }
  std::string program;
  std::size_t i = 0;
  if (!unescaped.empty() && unescaped[0] == '"') {
    for (i = 1; i < unescaped.size() && unescaped[i] != '"'; ++i) {
      if (unescaped[i] == '\\' && i + 1 < unescaped.size()) ++i;
      program += unescaped[i];
    }
    if (i >= unescaped.size()) return std::nullopt;
  } else {
    for (; i < unescaped.size() && unescaped[i] != ' '; ++i) program += unescaped[i];
  }
  std::string out;
  for (std::size_t k = 0; k < program.size(); ++k) {
    out += program[k];
    if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%') ++k;
  }
  return out;
}

inline std::string desktop_entry_text(std::string_view name, const std::string& exec_line) {
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += name;
  text += "\nExec=" + exec_line + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

}  // namespace talvio::platform::linux_desktop
