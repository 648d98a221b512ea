// Which embedded page file answers a request path. Only the embedded table
// is consulted: a path is a key, never a file-system location.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace talvio::desktop {

inline constexpr const char* kHostPagePath = "/index.html";

// The empty path (or "/") is the host page; a path not in the table is
// tried with ".html" appended, then with "/index.html" appended, and is
// otherwise answered with the host page.
std::string resolve_page_path(const std::set<std::string, std::less<>>& table, std::string_view path);

// The content type of a page file, by its extension.
std::string_view page_mime_type(std::string_view path);

}  // namespace talvio::desktop
