// write_file_atomic: the one routine through which the program writes each of
// its own files (settings, history, draft, kept recordings, restart mark).
// The target afterwards holds either its old or its new content, never a
// mix: the bytes go to a temporary sibling first, are flushed to the disk,
// and the sibling is renamed over the target in one step.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

namespace talvio {

// `path` with `suffix` appended to its full file name and no other change
// ("history.tlvh" + ".tmp" gives "history.tlvh.tmp").
std::filesystem::path tmp_path(const std::filesystem::path& path, std::string_view suffix);

// What a write that landed reports: the target holds the new bytes. When
// the folder could not be flushed after the rename, the new name may not
// outlive a power cut; the write is still done (a second copy elsewhere
// would only be a duplicate), and the failure is kept here and logged.
struct Written {
  std::error_code folder_flush;  // empty when the folder was flushed
  bool folder_flushed() const { return !folder_flush; }
};

// Creates missing parent folders, writes `bytes` to a temporary sibling
// "<name>.<unique>.tmp", flushes it and renames it over `path`. Every call
// uses its own temporary file, so two writers of one target never write into
// the same temporary file; a failed write removes its temporary file again.
// The error is the operating system's, unchanged (its text is
// `error.message()`); an error means the target was not replaced.
// Stale temporaries (left by a write that was killed or crashed) are
// removed first, and after the rename the folder itself is flushed. Once
// the rename is done the write is reported as written, also when that flush
// fails (see Written).
Result<Written, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Moves the file `from` to `to`, replacing what is there: renamed when both
// lie on one file system, else copied by write_file_atomic and the original
// removed afterwards. The target's folder is made when missing and flushed
// before the original goes, so a power cut leaves the file in one place or
// both, never in none: when that flush fails, the original stays too. A
// failed removal of the copied original is returned as the error (the
// target is complete by then).
Status<std::error_code> move_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to);

// Tests only: the call that flushes a folder after the rename (fsync by
// default; null restores it). Returns the one it replaces.
using FolderSync = int (*)(int fd);
FolderSync set_folder_sync_for_tests(FolderSync sync);

// The process id in the name of a temporary "<name>.<pid>-<n>.tmp" made for
// `target_name` (any target when empty); none for any other name.
std::optional<long long> temporary_owner(std::string_view file_name, std::string_view target_name = {});

// Removes, in `folder` and the folders below it, every temporary sibling
// whose writing process is gone; one that a running process (this one
// included) may still be writing is left alone. Best effort: what cannot be
// removed stays.
void remove_stale_temporaries(const std::filesystem::path& folder);

}  // namespace talvio
