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

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // The chosen file's path, nothing when the user cancelled, or the
  // dialog's failure text.
  virtual Result<std::optional<std::string>, std::string> pick_file(const std::string& title,
                                                                     const FileFilter& filter) = 0;
};

}  // namespace talvio::platform
