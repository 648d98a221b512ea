/*
 * Turns version text into a Version and ranks two of them. Parsing cuts the text into core,
 * pre-release and build, splits these at the dots and gives up at the first piece that breaks a
 * rule. Ranking relies on what parsing let through: numeric pre-release identifiers without
 * leading zeros.
 */
#include "update/version.hpp"

#include <charconv>

namespace talvio::update {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A value too large for 64 bits gives none rather than wrapping, as from_chars reports it out of
// range.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty pieces are kept, so "1..2" gives three parts and the empty one is refused by the caller's
// check. The views point into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  // The flags tell "1.0.2-" from "1.0.2": the first has an empty pre-release, which is refused.
  bool has_pre = false;
  bool has_build = false;
  // The build part is cut off first because it may hold hyphens: in "1.0.2+a-b" the dash starts no
  // pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  const auto numbers = split_dots(core);
  if (numbers.size() != 3) return std::nullopt;
  Version v;
  auto major = number(numbers[0]);
  auto minor = number(numbers[1]);
  auto patch = number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    for (auto id : split_dots(pre)) {
      if (!identifier_chars(id)) return std::nullopt;
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  if (has_build) {
    for (auto id : split_dots(build)) {
      // Unlike in the pre-release, a numeric identifier such as "007" may stand here.
      if (!identifier_chars(id)) return std::nullopt;
    }
    v.build = std::string(build);
  }
  return v;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  if (pre.empty() || other.pre.empty()) {
    // A release ranks above its own pre-releases.
    return pre.empty() <=> other.pre.empty();
  }
  const std::size_t n = std::min(pre.size(), other.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool a_num = all_digits(pre[i]);
    const bool b_num = all_digits(other.pre[i]);
    if (a_num && b_num) {
      // Without leading zeros the longer number is the larger, so "10" ranks above "9" and no
      // length can overflow.
      if (pre[i].size() != other.pre[i].size()) return pre[i].size() <=> other.pre[i].size();
      if (auto c = pre[i] <=> other.pre[i]; c != 0) return c;
    } else if (a_num != b_num) {
      return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = pre[i] <=> other.pre[i]; c != 0) {
      return c;
    }
  }
  return pre.size() <=> other.pre.size();
}

}  // namespace talvio::update
