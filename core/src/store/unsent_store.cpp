#include "store/unsent_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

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

UnsentStore::UnsentStore(fs::path dir, DataKey key, fs::path spare_root)
    : dir_(std::move(dir)), key_(std::move(key)), spare_root_(std::move(spare_root)) {}

UnsentError UnsentStore::io_error(const std::error_code& ec) const {
  return UnsentError::io(dir_.string(), ec.message());
}

fs::path UnsentStore::spare_dir() const {
  if (spare_root_.empty()) return {};
  return spare_root_ / dir_.filename();
}

std::optional<fs::path> UnsentStore::readable_spare_dir() const {
  if (spare_root_.empty()) return std::nullopt;
  // Anyone may make a folder in the system's temporary folder: files in one
  // that is not ours are nobody's recordings.
  if (!open_private_folder(spare_root_, false)) return std::nullopt;
  return spare_dir();
}

namespace {

bool examinable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

struct Found {
  UnsentRecording recording;
  std::uint64_t n;
};

// The recordings named in one folder; a missing folder holds none.
Status<std::error_code> collect(const fs::path& folder, std::vector<Found>& found) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (is_not_found(ec)) return {};
    return err(ec);
  }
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
  if (ec) return err(ec);
  return {};
}

}  // namespace

bool UnsentStore::name_taken(const std::string& file_name) const {
  // Not there (or not examinable) in either place: this name is free.
  if (examinable(dir_ / file_name)) return true;
  return !spare_root_.empty() && examinable(spare_dir() / file_name);
}

Result<UnsentRecording, UnsentError> UnsentStore::keep(std::string_view wav, double seconds,
                                                       std::uint64_t created_at) {
  auto sealed = seal(key_, wav);
  if (!sealed) return err(UnsentError::crypto(std::move(sealed).error()));
  const std::uint64_t ms = unsent_milliseconds(seconds);

  std::lock_guard lock(keep_lock_);
  std::string id;
  for (std::uint64_t n = 0;; ++n) {
    id = id_text(created_at, ms, n);
    if (!name_taken(file_name_of(id))) break;
  }
  const UnsentRecording kept{id, created_at, static_cast<double>(ms) / 1000.0};
  auto w = write_file_atomic(dir_ / file_name_of(id), *sealed);
  if (w) return kept;
  UnsentError failed = io_error(w.error());
  if (spare_root_.empty()) return err(std::move(failed));

  auto spare = open_private_folder(spare_root_, true);
  if (!spare) {
    failed.text += "; not kept in the spare folder either: " + spare.error().text;
    return err(std::move(failed));
  }
  const fs::path spare_path = spare_dir() / file_name_of(id);
  if (auto s = write_file_atomic(spare_path, *sealed); !s) {
    failed.text += "; not kept in the spare folder either: could not write " + spare_path.string() + ": " +
                   s.error().message();
    return err(std::move(failed));
  }
  return kept;
}

Result<std::vector<UnsentRecording>, UnsentError> UnsentStore::list() const {
  std::vector<Found> found;
  if (auto c = collect(dir_, found); !c) return err(io_error(c.error()));
  if (auto spare = readable_spare_dir()) {
    std::vector<Found> more;
    if (auto c = collect(*spare, more); !c) return err(UnsentError::io(spare->string(), c.error().message()));
    // The same id in both places is one recording whose move was cut short.
    std::set<std::string> ids;
    for (const auto& f : found) ids.insert(f.recording.id);
    for (auto& f : more)
      if (!ids.count(f.recording.id)) found.push_back(std::move(f));
  }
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
  const std::string name = file_name_of(id);
  fs::path path = dir_ / name;
  if (regular_file(path)) return path;
  if (auto spare = readable_spare_dir(); spare && regular_file(*spare / name)) return *spare / name;
  // A start's gathering may have just moved it from the spare folder.
  if (regular_file(path)) return path;
  return err(UnsentError::no_recording(std::string(id)));
}

Result<std::string, UnsentError> UnsentStore::read(std::string_view id) const {
  auto path = unsent_path(id);
  if (!path) return err(std::move(path).error());
  auto bytes = read_whole_file(*path);
  if (!bytes) return err(UnsentError::io(path->parent_path().string(), bytes.error().message()));
  auto plain = open_sealed(key_, *bytes);
  if (!plain) return err(UnsentError::crypto(std::move(plain).error()));
  return std::move(plain).value();
}

Status<UnsentError> UnsentStore::remove(std::string_view id) const {
  if (!parse_unsent_id(id)) return err(UnsentError::no_recording(std::string(id)));
  const std::string name = file_name_of(id);
  std::vector<fs::path> places{dir_ / name};
  if (auto spare = readable_spare_dir()) places.push_back(*spare / name);
  bool removed = false;
  for (const auto& path : places) {
    if (!regular_file(path)) continue;
    std::error_code ec;
    if (fs::remove(path, ec) && !ec) {
      removed = true;
      continue;
    }
    // Gone between the check and the removal: the same as never there.
    if (ec && !is_not_found(ec)) return err(UnsentError::io(path.parent_path().string(), ec.message()));
  }
  if (!removed) return err(UnsentError::no_recording(std::string(id)));
  return {};
}

SpareGathering UnsentStore::gather() {
  SpareGathering report;
  if (spare_root_.empty()) return report;
  auto spare = open_private_folder(spare_root_, false);
  if (!spare) {
    if (!spare.error().missing) report.problem = spare.error().text;
    return report;
  }
  const fs::path from_dir = spare_dir();
  std::lock_guard lock(keep_lock_);
  std::vector<Found> found;
  if (auto c = collect(from_dir, found); !c) {
    report.problem = "could not list " + from_dir.string() + ": " + c.error().message();
    return report;
  }
  auto leave = [&report](std::string why) {
    ++report.left;
    if (report.problem.empty()) report.problem = std::move(why);
  };
  for (const auto& f : found) {
    const fs::path from = from_dir / file_name_of(f.recording.id);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    fs::path to = dir_ / from.filename();
    if (examinable(to)) {
      auto here = read_whole_file(from);
      auto there = read_whole_file(to);
      if (here && there && *here == *there) {
        if (auto r = remove_file_if_present(from); !r) {
          leave("could not remove " + from.string() + ": " + r.error().message());
        } else {
          ++report.moved;
        }
        continue;
      }
      auto parsed = parse_unsent_id(f.recording.id);
      std::string id;
      for (std::uint64_t n = 0;; ++n) {
        id = id_text(parsed->created_at, parsed->ms, n);
        if (!name_taken(file_name_of(id))) break;
      }
      to = dir_ / file_name_of(id);
    }
    if (auto m = move_file_atomic(from, to); !m) {
      leave("could not move " + from.string() + " into " + dir_.string() + ": " + m.error().message());
      continue;
    }
    ++report.moved;
  }
  return report;
}

}  // namespace talvio
