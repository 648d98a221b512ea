#include "store/restart_mark.hpp"

#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "store/atomic_file.hpp"
#include "store/file_io.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace talvio {

namespace {

std::optional<std::uint64_t> parse_time(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Status<std::error_code> write_restart_mark(const std::filesystem::path& path, bool hidden, std::uint64_t now,
                                           std::string_view version) {
  std::string text = std::string(hidden ? "hidden" : "shown") + " " + std::to_string(now) + " " +
                     std::string(version);
  if (auto w = write_file_atomic(path, text); !w) return err(w.error());
  return {};
}

Status<std::error_code> remove_restart_mark(const std::filesystem::path& path) {
  return remove_file_if_present(path);
}

RestartMark take_restart_mark(const std::filesystem::path& path, std::uint64_t now, std::string_view version) {
  // A mark is one short line; anything larger, or no regular file, is no
  // mark and is removed like an invalid one.
  constexpr std::size_t kMaxMarkBytes = 4096;
  auto bytes = read_whole_file(path, kMaxMarkBytes);
  if (!bytes) {
    // A folder in its place is not the program's and is left alone.
    if (!is_not_found(bytes.error()) && bytes.error() != std::errc::is_a_directory) {
      if (auto r = remove_restart_mark(path); !r) {
        std::fprintf(stderr, "talvio: could not remove the restart mark: %s\n", r.error().message().c_str());
      }
    }
    return RestartMark::None;
  }
  // Used up before it is looked at, so an invalid mark cannot linger.
  if (auto r = remove_restart_mark(path); !r) {
    std::fprintf(stderr, "talvio: could not remove the restart mark: %s\n", r.error().message().c_str());
  }
  const std::string& text = *bytes;
  if (!text::is_valid_utf8(text)) return RestartMark::None;
  auto words = text::split_words(text);
  if (words.size() != 3) return RestartMark::None;
  auto marked = parse_time(words[1]);
  if (!marked) return RestartMark::None;
  if (words[2] != version) return RestartMark::None;
  std::uint64_t age = now > *marked ? now - *marked : 0;
  if (age > RESTART_MARK_MAX_AGE) return RestartMark::None;
  if (words[0] == "shown") return RestartMark::Shown;
  if (words[0] == "hidden") return RestartMark::Hidden;
  return RestartMark::None;
}

}  // namespace talvio
