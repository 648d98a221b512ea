// The payload of a file-drag report to the page:
// {"type": "enter"|"over"|"drop"|"leave", "paths": [...]}, as JSON text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvio::desktop {

// Paths that are not UTF-8 keep their valid parts (stray bytes become
// U+FFFD) rather than losing the whole report.
std::string file_drag_payload(std::string_view type, const std::vector<std::string>& paths);

}  // namespace talvio::desktop
