// Small whole-file helpers of the stores: read a file into memory, look at
// a file's size and first bytes, delete a file where a missing one counts as
// success, and move a file that can never be read out of the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "util/result.hpp"

namespace talvio {

// Whether a symbolic link in the file's place is followed or refused (the
// open fails with ELOOP, std::errc::too_many_symbolic_link_levels).
enum class Links { Follow, Refuse };

// The whole content of a regular file of at most `max_bytes`; the error is
// the operating system's (a missing file is
// std::errc::no_such_file_or_directory), std::errc::is_a_directory for a
// folder, std::errc::invalid_argument for anything else but a regular file
// (a FIFO is never waited on) and std::errc::file_too_large beyond the
// bound. The bound holds while reading too: a file that grows after it was
// looked at is refused once it passes `max_bytes`, never read on.
Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path,
                                                     std::size_t max_bytes = SIZE_MAX,
                                                     Links links = Links::Follow);

// A regular file's size and its first (at most) `head_bytes` bytes, read
// without following a link; the errors are read_whole_file's.
struct FileHead {
  std::uintmax_t size = 0;
  std::string head;
};
Result<FileHead, std::error_code> read_file_head(const std::filesystem::path& path, std::size_t head_bytes);

// Deletes a file; a file that is not there is success.
Status<std::error_code> remove_file_if_present(const std::filesystem::path& path);

// Renames `path` in its own folder to "<name>.unreadable-<unix seconds>"
// (then "...-<seconds>-2", "-3", ... while that name is taken), never
// replacing anything; the new path, or the operating system's error.
Result<std::filesystem::path, std::error_code> move_aside_unreadable(const std::filesystem::path& path);

bool is_not_found(const std::error_code& ec);

}  // namespace talvio
