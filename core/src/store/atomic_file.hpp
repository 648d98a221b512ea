// write_file_atomic: the one routine through which the program writes each of
// its own files (settings, history, draft, kept recordings, restart mark).
// The target afterwards holds either its old or its new content, never a
// mix: the bytes go to a temporary sibling first, are flushed to the disk,
// and the sibling is renamed over the target in one step.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

namespace talvio {

// `path` with `suffix` appended to its full file name and no other change
// ("history.tlvh" + ".tmp" gives "history.tlvh.tmp").
std::filesystem::path tmp_path(const std::filesystem::path& path, std::string_view suffix);

// Creates missing parent folders, writes `bytes` to a temporary sibling
// "<name>.<unique>.tmp", flushes it and renames it over `path`. Every call
// uses its own temporary file, so two writers of one target never write into
// the same temporary file; a failed write removes its temporary file again.
// The error is the operating system's, unchanged (its text is
// `error.message()`).
Status<std::error_code> write_file_atomic(const std::filesystem::path& path,
                                          std::string_view bytes);

}  // namespace talvio
