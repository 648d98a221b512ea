// Strict semantic versions ("1.0.2", "2.0.0-rc.1+build.5"): three numbers
// without leading zeros, an optional pre-release and build part. Only a
// version that ranks above the running one counts as an update.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvio::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty = a release
  std::string build;             // ignored when ranking

  // Precedence: numbers first, a pre-release below its release, then the
  // pre-release identifiers one by one (numeric ones numerically and below
  // alphanumeric ones, a shorter list below a longer one with the same start).
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// None for anything but a strict semantic version (no "v" prefix, no blanks).
std::optional<Version> parse_version(std::string_view text);

}  // namespace talvio::update
