// The restart mark: one line "{shown|hidden} {unix seconds} {version}" in
// the file "restart-mark", written before an update restart and read (and
// deleted) at the next start. Only a fresh mark of the running version
// decides whether the window is shown; this form is a contract between
// releases.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

namespace talvio {

inline constexpr std::uint64_t RESTART_MARK_MAX_AGE = 600;

enum class RestartMark { Shown, Hidden, None };

Status<std::error_code> write_restart_mark(const std::filesystem::path& path, bool hidden, std::uint64_t now,
                                           std::string_view version);
// Never fails: anything unreadable or invalid is None. A readable mark is
// deleted whatever it holds.
RestartMark take_restart_mark(const std::filesystem::path& path, std::uint64_t now, std::string_view version);
// A missing file is success.
Status<std::error_code> remove_restart_mark(const std::filesystem::path& path);

}  // namespace talvio
