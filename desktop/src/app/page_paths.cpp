/*
 * Maps a request path to a key of the embedded table, and a file name to its content type. Both
 * functions are pure lookups and have an answer for every input: the host page for an unknown
 * path, a generic binary type for an unknown extension.
 */
#include "app/page_paths.hpp"

#include <array>

namespace talvio::desktop {

std::string resolve_page_path(const std::set<std::string, std::less<>>& table, std::string_view path) {
  if (path.empty() || path == "/") return kHostPagePath;
  std::string wanted(path);
  // Table keys are looked up with a leading slash, so "a.js" and "/a.js" find the same entry.
  if (wanted.front() != '/') wanted.insert(wanted.begin(), '/');
  if (table.count(wanted)) return wanted;
  if (table.count(wanted + ".html")) return wanted + ".html";
  // Dropping one trailing slash avoids a double one: "/docs" and "/docs/" both look for
  // "/docs/index.html".
  std::string folder = wanted.back() == '/' ? wanted.substr(0, wanted.size() - 1) : wanted;
  if (table.count(folder + "/index.html")) return folder + "/index.html";
  return kHostPagePath;
}

std::string_view page_mime_type(std::string_view path) {
  struct Type {
    std::string_view extension, mime;
  };
  static constexpr std::array<Type, 14> kTypes = {{{".html", "text/html"},
                                                   {".js", "text/javascript"},
                                                   {".mjs", "text/javascript"},
                                                   {".css", "text/css"},
                                                   {".json", "application/json"},
                                                   {".svg", "image/svg+xml"},
                                                   {".png", "image/png"},
                                                   {".ico", "image/x-icon"},
                                                   {".jpg", "image/jpeg"},
                                                   {".webp", "image/webp"},
                                                   {".woff2", "font/woff2"},
                                                   {".woff", "font/woff"},
                                                   {".txt", "text/plain"},
                                                   {".wasm", "application/wasm"}}};
  for (const auto& type : kTypes) {
    // The length check keeps the subtraction from wrapping around on short paths. The match is
    // case-sensitive, so ".PNG" gets the fallback type.
    if (path.size() >= type.extension.size() &&
        path.substr(path.size() - type.extension.size()) == type.extension) {
      return type.mime;
    }
  }
  return "application/octet-stream";
}

}  // namespace talvio::desktop
