// The spare folder: a second place for the sealed files of the kept
// recordings and the draft, used only when the data folder refuses a write
// (full, read-only, refused, over quota). It lies in the system's persistent
// temporary folder, /var/tmp/talvio-<uid>: that outlives the session and a
// reboot (unlike the runtime folder, which a logout empties) and is often on
// another file system than the home folder, so a full or read-only data
// folder does not take it down too. The next start moves what it holds back.
//
// /var/tmp is writable by everyone, so the folder is only used once it is
// shown to be ours: a real folder (never a link), owned by this user,
// reachable by nobody else (created 0700). Inside it the files carry the
// same names as in the data folder ("unsent/{id}.tlva", "draft.tlvd"), so
// moving one back changes nothing about it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace talvio {

// The environment variable that puts the spare folder elsewhere (tests, and
// any run that must not share the system-wide one).
inline constexpr const char* kSpareFolderVariable = "TALVIO_SPARE_DIR";

// /var/tmp/talvio-<uid>, or the absolute path given in TALVIO_SPARE_DIR (a
// relative value is ignored, as XDG values are).
std::filesystem::path spare_folder_from_env();
// The same from a given value (empty for unset) and user id.
std::filesystem::path spare_folder_from(const std::string& variable, unsigned long uid);

struct FolderRefusal {
  bool missing = false;  // the folder is not there (and was not to be made)
  std::string text;      // why, for a log line or an error
};

// `folder` once it is known to be a private folder of this user; with
// `create`, a missing folder is made (mode 0700; missing parents as usual).
// Refused, saying why, when it is not a folder, is a symbolic link, has
// another owner or is open to the group or others, or on the operating
// system's error.
Result<std::filesystem::path, FolderRefusal> open_private_folder(const std::filesystem::path& folder, bool create);

// What a start's gathering of the spare folder did: files moved back into
// the data folder, files left where they are (still used from there), of
// those left the ones refused because they are not what their name says
// (never used), and the first problem met, for the log.
struct SpareGathering {
  std::size_t moved = 0;
  std::size_t left = 0;
  std::size_t refused = 0;
  std::string problem;
};

}  // namespace talvio
