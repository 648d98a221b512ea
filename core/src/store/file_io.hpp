// Small whole-file helpers of the stores: read a file into memory and
// delete a file where a missing one counts as success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "util/result.hpp"

namespace talvio {

// The whole content of a regular file of at most `max_bytes`; the error is
// the operating system's (a missing file is
// std::errc::no_such_file_or_directory), std::errc::invalid_argument for
// anything but a regular file (a FIFO is never waited on) and
// std::errc::file_too_large beyond the bound.
Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path,
                                                     std::size_t max_bytes = SIZE_MAX);

// Deletes a file; a file that is not there is success.
Status<std::error_code> remove_file_if_present(const std::filesystem::path& path);

bool is_not_found(const std::error_code& ec);

}  // namespace talvio
