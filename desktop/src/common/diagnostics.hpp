// The program's only diagnostics: single lines on standard error beginning
// "talvio: ".
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace talvio::desktop {

// Writes "talvio: {text}" and a line break in one write.
void log_line(std::string_view text);

// "talvio: could not {what}: {why}", for a failed step that does not stop
// the work.
void log_could_not(std::string_view what, std::string_view why);

// Tests see each line as it is written (null: none); one observer at a time.
void observe_log_for_tests(std::function<void(std::string_view)> observer);

}  // namespace talvio::desktop
