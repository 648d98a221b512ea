#include "store/unsent_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "store/atomic_file.hpp"
#include "store/file_io.hpp"
#include "text/utf8.hpp"

namespace talvio {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> parse_number(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string file_name_of(std::string_view id) {
  return std::string(id) + "." + std::string(UNSENT_EXTENSION);
}

std::string id_text(std::uint64_t created_at, std::uint64_t ms, std::uint64_t n) {
  return std::to_string(created_at) + "-" + std::to_string(ms) + "-" + std::to_string(n);
}

}  // namespace

std::optional<UnsentId> parse_unsent_id(std::string_view id) {
  std::uint64_t numbers[3];
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dash = id.find('-', start);
    std::string_view part = id.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (count == 3) return std::nullopt;
    auto value = parse_number(part);
    if (!value) return std::nullopt;
    numbers[count++] = *value;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (count != 3) return std::nullopt;
  return UnsentId{numbers[0], numbers[1], numbers[2]};
}

std::uint64_t unsent_milliseconds(double seconds) {
  double ms = std::round(std::fmax(seconds, 0.0) * 1000.0);  // fmax turns NaN into 0
  if (!(ms < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

UnsentStore::UnsentStore(fs::path dir, DataKey key) : dir_(std::move(dir)), key_(std::move(key)) {}

UnsentError UnsentStore::io_error(const std::error_code& ec) const {
  return UnsentError::io(dir_.string(), ec.message());
}

Result<UnsentRecording, UnsentError> UnsentStore::keep(std::string_view wav, double seconds,
                                                       std::uint64_t created_at) {
  auto sealed = seal(key_, wav);
  if (!sealed) return err(UnsentError::crypto(std::move(sealed).error()));
  const std::uint64_t ms = unsent_milliseconds(seconds);

  std::lock_guard lock(keep_lock_);
  std::string id;
  fs::path path;
  for (std::uint64_t n = 0;; ++n) {
    id = id_text(created_at, ms, n);
    path = dir_ / file_name_of(id);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) break;  // not there (or not examinable): this name is free
  }
  if (auto w = write_file_atomic(path, *sealed); !w) return err(io_error(w.error()));
  return UnsentRecording{id, created_at, static_cast<double>(ms) / 1000.0};
}

Result<std::vector<UnsentRecording>, UnsentError> UnsentStore::list() const {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    if (is_not_found(ec)) return std::vector<UnsentRecording>{};
    return err(io_error(ec));
  }
  struct Found {
    UnsentRecording recording;
    std::uint64_t n;
  };
  std::vector<Found> found;
  // A folder that fails half-way through cannot say what it holds: a short
  // list would hide kept recordings as if they were gone. (A failed step
  // also ends the iterator, so the error is looked at after the loop too.)
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (std::string_view(name).substr(dot + 1) != UNSENT_EXTENSION) continue;
    std::string stem = name.substr(0, dot);
    if (!text::is_valid_utf8(stem)) continue;
    auto parsed = parse_unsent_id(stem);
    if (!parsed) continue;
    found.push_back({UnsentRecording{stem, parsed->created_at, static_cast<double>(parsed->ms) / 1000.0},
                     parsed->n});
  }
  if (ec) return err(io_error(ec));
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.recording.created_at != b.recording.created_at) return a.recording.created_at < b.recording.created_at;
    return a.n < b.n;
  });
  std::vector<UnsentRecording> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.recording));
  return out;
}

Result<fs::path, UnsentError> UnsentStore::unsent_path(std::string_view id) const {
  if (!parse_unsent_id(id)) return err(UnsentError::no_recording(std::string(id)));
  // The id exactly as received names the file ("+7-0-0" is "+7-0-0.tlva").
  fs::path path = dir_ / file_name_of(id);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return err(UnsentError::no_recording(std::string(id)));
  return path;
}

Result<std::string, UnsentError> UnsentStore::read(std::string_view id) const {
  auto path = unsent_path(id);
  if (!path) return err(std::move(path).error());
  auto bytes = read_whole_file(*path);
  if (!bytes) return err(io_error(bytes.error()));
  auto plain = open_sealed(key_, *bytes);
  if (!plain) return err(UnsentError::crypto(std::move(plain).error()));
  return std::move(plain).value();
}

Status<UnsentError> UnsentStore::remove(std::string_view id) const {
  auto path = unsent_path(id);
  if (!path) return err(std::move(path).error());
  std::error_code ec;
  if (!fs::remove(*path, ec) || ec) {
    // Gone between the check and the removal: the same as never there.
    if (!ec || is_not_found(ec)) return err(UnsentError::no_recording(std::string(id)));
    return err(io_error(ec));
  }
  return {};
}

}  // namespace talvio
