// Small whole-file helpers of the stores: read a file into memory and
// delete a file where a missing one counts as success.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "util/result.hpp"

namespace talvio {

// The whole content; the error is the operating system's (a missing file is
// std::errc::no_such_file_or_directory).
Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// Deletes a file; a file that is not there is success.
Status<std::error_code> remove_file_if_present(const std::filesystem::path& path);

bool is_not_found(const std::error_code& ec);

}  // namespace talvio
