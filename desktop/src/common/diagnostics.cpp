/*
 * Builds each diagnostic line whole, writes and flushes it, then passes the bare text to one
 * mutex-guarded observer.
 */
#include "common/diagnostics.hpp"

#include <cstdio>
#include <mutex>

namespace talvio::desktop {

namespace {
std::mutex observing;
std::function<void(std::string_view)> observer;
}  // namespace

void observe_log_for_tests(std::function<void(std::string_view)> next) {
  std::lock_guard lock(observing);
  observer = std::move(next);
}

void log_line(std::string_view text) {
  std::string line = "talvio: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // Held during the call, so a replaced observer has finished once observe_log_for_tests returns;
  // the observer itself must not log.
  std::lock_guard lock(observing);
  if (observer) observer(text);
}

void log_could_not(std::string_view what, std::string_view why) {
  std::string text = "could not ";
  text += what;
  text += ": ";
  text += why;
  log_line(text);
}

}  // namespace talvio::desktop
