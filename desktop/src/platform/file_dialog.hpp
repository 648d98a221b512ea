// The file-open dialog: a title and one named extension filter. Called from
// the blocking pool (the dialog itself runs on the main thread and the caller
// waits for it).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace talvio::platform {

struct FileFilter {
  std::string name;                     // e.g. "Audio"
  std::vector<std::string> extensions;  // without the dot: "wav", "mp3", ...
};

// The dialog's patterns for the filter's extensions, each matching the
// extension in any case ("txt" gives "*.[tT][xX][tT]"), since the glob
// matching of some dialogs is case-sensitive and "NOTES.TXT" must show.
inline std::vector<std::string> filter_patterns(const FileFilter& filter) {
  std::vector<std::string> patterns;
  for (const auto& extension : filter.extensions) {
    std::string pattern = "*.";
    for (char c : extension) {
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      if (lower == upper) {
        pattern += c;
      } else {
        pattern += {'[', lower, upper, ']'};
      }
    }
    patterns.push_back(std::move(pattern));
  }
  return patterns;
}

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // The chosen file's path, nothing when the user cancelled, or the
  // dialog's failure text.
  virtual Result<std::optional<std::string>, std::string> pick_file(const std::string& title,
                                                                     const FileFilter& filter) = 0;
};

}  // namespace talvio::platform
