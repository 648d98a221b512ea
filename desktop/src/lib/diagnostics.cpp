/*
 * Writes the program's own log lines to standard error, each assembled whole, handed over in one
 * fwrite and flushed at once.
 */
#include "lib/diagnostics.hpp"

#include <cstdio>

namespace talvio::desktop {

void log_line(std::string_view text) {
  std::string line = "talvio: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void log_could_not(std::string_view what, std::string_view why) {
  std::string text = "could not ";
  text += what;
  text += ": ";
  text += why;
  log_line(text);
}

}  // namespace talvio::desktop
