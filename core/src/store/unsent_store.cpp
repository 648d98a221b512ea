#include "store/unsent_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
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

// Why a file under a recording's name is not that recording; none when it
// may be one. A file that is gone is neither.
struct Refusal {
  bool gone = false;
  bool os_error = false;  // the file could not be looked at (EACCES, EIO)
  std::error_code ec;
  std::string why;
};

std::optional<Refusal> refusal(const fs::path& file, const UnsentId& id) {
  auto refused = [](std::string why) { return Refusal{false, false, {}, std::move(why)}; };
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    const std::error_code ec(errno, std::generic_category());
    if (is_not_found(ec)) return Refusal{true, false, ec, "is gone"};
    return Refusal{false, true, ec, "cannot be examined: " + ec.message()};
  }
  if (S_ISLNK(st.st_mode)) return refused("is a symbolic link");
  if (S_ISDIR(st.st_mode)) return refused("is a folder");
  if (!S_ISREG(st.st_mode)) return refused("is not a regular file");
  const UnsentFileSizes sizes = unsent_file_sizes(id.ms);
  auto size_refusal = [&](std::uintmax_t size) -> std::optional<Refusal> {
    if (size < sizes.min || size > sizes.max) {
      return refused("is " + std::to_string(size) + " bytes, which no recording of " + std::to_string(id.ms) +
                     " ms has (" + std::to_string(sizes.min) + " to " + std::to_string(sizes.max) + ")");
    }
    return std::nullopt;
  };
  // Nothing is opened that its size already refuses.
  if (auto r = size_refusal(static_cast<std::uintmax_t>(st.st_size))) return r;
  auto head = read_file_head(file, kSealMagic.size());
  if (!head) {
    if (is_not_found(head.error())) return Refusal{true, false, head.error(), "is gone"};
    if (head.error() == std::errc::too_many_symbolic_link_levels) return refused("is a symbolic link");
    if (head.error() == std::errc::is_a_directory) return refused("is a folder");
    if (head.error() == std::errc::invalid_argument) return refused("is not a regular file");
    return Refusal{false, true, head.error(), "cannot be read: " + head.error().message()};
  }
  // Replaced between the two looks: judged by what was opened.
  if (auto r = size_refusal(head->size)) return r;
  if (head->head != kSealMagic) return refused("is not a sealed file");
  return std::nullopt;
}

struct Found {
  UnsentRecording recording;
  std::uint64_t n;
};

struct Refused {
  fs::path path;
  std::string why;
};

// The recordings in one folder, and the files under a recording's name that
// are not one; a missing folder holds none. A folder that fails half-way
// through keeps what it gave before the error.
// With `only`, only the names it accepts are looked at.
Status<std::error_code> collect(const fs::path& folder, std::vector<Found>& found, std::vector<Refused>& refused,
                                const std::function<bool(const UnsentId&)>& only = {}) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (is_not_found(ec)) return {};
    return err(ec);
  }
  // (A failed step also ends the iterator, so the error is looked at after
  // the loop too.)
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
    if (only && !only(*parsed)) continue;
    if (auto r = refusal(it->path(), *parsed)) {
      if (!r->gone) refused.push_back({it->path(), std::move(r->why)});
      continue;
    }
    found.push_back({UnsentRecording{stem, parsed->created_at, static_cast<double>(parsed->ms) / 1000.0},
                     parsed->n});
  }
  if (ec) return err(ec);
  return {};
}

}  // namespace

UnsentFileSizes unsent_file_sizes(std::uint64_t ms) {
  constexpr std::uint64_t kMin = kSealedOverhead + UNSENT_WAV_HEADER;
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  // Samples of a length of up to ms + 0.5 at the highest rate: (2 ms + 1)
  // half-milliseconds of rate / 2000 samples each, and a few to spare.
  static_assert(UNSENT_MAX_CAPTURE_RATE % 2000 == 0);
  constexpr std::uint64_t kPerHalfMs = UNSENT_MAX_CAPTURE_RATE / 2000;
  constexpr std::uint64_t kSlackSamples = 16;
  std::uint64_t v = 0;
  // Saturated: an id may state any length.
  if (__builtin_mul_overflow(ms, 2, &v) || __builtin_add_overflow(v, 1, &v) ||
      __builtin_mul_overflow(v, kPerHalfMs, &v) || __builtin_add_overflow(v, kSlackSamples, &v) ||
      __builtin_mul_overflow(v, 2, &v) || __builtin_add_overflow(v, kMin, &v)) {
    return {kMin, kAll};
  }
  return {kMin, v};
}

namespace {

// The most bytes read of a recording of `ms` milliseconds.
std::size_t read_bound(std::uint64_t ms) {
  const UnsentFileSizes sizes = unsent_file_sizes(ms);
  return sizes.max > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(sizes.max);
}

}  // namespace

bool UnsentStore::name_taken(const std::string& file_name) const {
  // Not there (or not examinable) in either place: this name is free.
  if (examinable(dir_ / file_name)) return true;
  return !spare_root_.empty() && examinable(spare_dir() / file_name);
}

Result<UnsentRecording, UnsentError> UnsentStore::keep(std::string_view wav, double seconds,
                                                       std::uint64_t created_at, std::uint64_t first_n) {
  auto sealed = seal(key_, wav);
  if (!sealed) return err(UnsentError::crypto(std::move(sealed).error()));
  const std::uint64_t ms = unsent_milliseconds(seconds);

  std::lock_guard lock(keep_lock_);
  std::string id;
  for (std::uint64_t n = first_n;; ++n) {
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

UnsentListing UnsentStore::list_with_problems() const {
  UnsentListing out;
  std::vector<Found> found;
  std::vector<Refused> refused;
  if (auto c = collect(dir_, found, refused); !c) out.error = io_error(c.error());
  if (auto spare = readable_spare_dir()) {
    std::vector<Found> more;
    if (auto c = collect(*spare, more, refused); !c && !out.error) {
      out.error = UnsentError::io(spare->string(), c.error().message());
    }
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
  out.recordings.reserve(found.size());
  for (auto& f : found) out.recordings.push_back(std::move(f.recording));
  out.refused = refused.size();
  return out;
}

Result<std::vector<UnsentRecording>, UnsentError> UnsentStore::list() const {
  // A folder that cannot say what it holds fails the whole list here: a
  // short list would hide kept recordings as if they were gone.
  UnsentListing listing = list_with_problems();
  if (listing.error) return err(std::move(*listing.error));
  return std::move(listing.recordings);
}

Result<fs::path, UnsentError> UnsentStore::unsent_path(std::string_view id) const {
  auto parsed = parse_unsent_id(id);
  if (!parsed) return err(UnsentError::no_recording(std::string(id)));
  // The id exactly as received names the file ("+7-0-0" is "+7-0-0.tlva").
  const std::string name = file_name_of(id);
  std::optional<UnsentError> failed;
  auto usable = [&](const fs::path& path) {
    auto r = refusal(path, *parsed);
    if (!r) return true;
    if (r->os_error && !failed) failed = UnsentError::io(path.parent_path().string(), r->ec.message());
    return false;
  };
  fs::path path = dir_ / name;
  if (usable(path)) return path;
  if (auto spare = readable_spare_dir(); spare && usable(*spare / name)) return *spare / name;
  // A start's gathering may have just moved it from the spare folder.
  if (usable(path)) return path;
  if (failed) return err(std::move(*failed));
  return err(UnsentError::no_recording(std::string(id)));
}

Result<std::string, UnsentError> UnsentStore::read(std::string_view id) const {
  auto path = unsent_path(id);
  if (!path) return err(std::move(path).error());
  // Bounded again while reading: the file may have grown since it was
  // looked at, and is then refused rather than read on.
  auto bytes = read_whole_file(*path, read_bound(parse_unsent_id(id)->ms), Links::Refuse);
  if (!bytes) return err(UnsentError::io(path->parent_path().string(), bytes.error().message()));
  auto plain = open_sealed(key_, *bytes);
  if (!plain) {
    SealError e = std::move(plain).error();
    // A file that passed every check of the listing (a regular file of a
    // recording's size, sealed) but does not open is most likely sealed
    // with another data key: the credential store lost the key and a new
    // one was made. It is the only copy of what was said, so it stays where
    // it is, listed, until the key that sealed it is back (or the user
    // deletes it); the log names it once.
    if (e.kind == SealError::Kind::Undecryptable) {
      const auto id_now = file_id(*path);
      std::lock_guard told_lock(told_lock_);
      if (!id_now || told_.insert({path->string(), id_now->device, id_now->inode}).second) {
        std::fprintf(stderr,
                     "talvio: the kept recording %s does not open with the data key at hand (%s); it stays where "
                     "it is for the key that sealed it\n",
                     path->string().c_str(), e.message().c_str());
      }
    }
    return err(UnsentError::crypto(std::move(e)));
  }
  return std::move(plain).value();
}

namespace {

// The id of "{id}.tlva.unreadable-<seconds>" (or "...-<seconds>-<n>"): a
// recording that an earlier version moved aside when it did not open.
std::optional<std::string> set_aside_id(const std::string& name) {
  const std::string mark = "." + std::string(UNSENT_EXTENSION) + ".unreadable-";
  const std::size_t at = name.find(mark);
  if (at == std::string::npos || at == 0) return std::nullopt;
  const std::string stem = name.substr(0, at);
  if (!parse_unsent_id(stem)) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(at + mark.size());
  const std::size_t dash = rest.find('-');
  auto digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(rest.substr(0, dash))) return std::nullopt;
  if (dash != std::string_view::npos && !digits(rest.substr(dash + 1))) return std::nullopt;
  return stem;
}

// The files an earlier version set aside in `folder`, with the id each
// names, in the order of their names; a folder that cannot be listed holds
// none.
std::vector<std::pair<fs::path, std::string>> set_aside_in(const fs::path& folder) {
  std::vector<std::pair<fs::path, std::string>> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto id = set_aside_id(it->path().filename().string())) found.emplace_back(it->path(), std::move(*id));
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

Status<UnsentError> UnsentStore::remove(std::string_view id) const {
  auto parsed = parse_unsent_id(id);
  if (!parsed) return err(UnsentError::no_recording(std::string(id)));
  const std::string name = file_name_of(id);
  std::vector<fs::path> places{dir_ / name};
  if (auto spare = readable_spare_dir()) places.push_back(*spare / name);
  bool removed = false;
  std::lock_guard lock(copies_lock_);
  for (const auto& path : places) {
    // Only a file that is a recording: whatever else carries its name is
    // not the user's to lose by this.
    if (refusal(path, *parsed)) continue;
    // Its copies first: a copy left behind would be listed again at the
    // next start, and sent a second time. One that cannot be removed keeps
    // the recording listed, so nothing comes back.
    if (auto copies = remove_copies_of(path, *parsed); !copies) return copies;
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

Status<UnsentError> UnsentStore::remove_copies_of(const fs::path& file, const UnsentId& id) const {
  std::vector<fs::path> copies;
  if (auto judged = copies_.find(file.string()); judged != copies_.end()) {
    for (const auto& copy : judged->second) {
      // Only the file that was judged: another one under its name is not.
      const auto now = file_id(copy.path);
      if (now && now->device == copy.device && now->inode == copy.inode) copies.push_back(copy.path);
    }
  }
  // Copies not judged yet (a removal right after the start), or not by
  // this store: those byte for byte the same are copies all the same.
  const std::size_t bound = read_bound(id.ms);
  auto bytes = read_whole_file(file, bound, Links::Refuse);
  bool unjudged = false;
  for (const fs::path& folder : {dir_, readable_spare_dir().value_or(fs::path())}) {
    if (folder.empty()) continue;
    for (const auto& [aside, stem] : set_aside_in(folder)) {
      const UnsentId other = *parse_unsent_id(stem);
      if (other.created_at != id.created_at || other.ms != id.ms) continue;
      if (std::find(copies.begin(), copies.end(), aside) != copies.end() || refusal(aside, other)) continue;
      if (bytes) {
        auto theirs = read_whole_file(aside, bound, Links::Refuse);
        if (theirs && *theirs == *bytes) {
          copies.push_back(aside);
          continue;
        }
      }
      unjudged = true;
    }
  }
  for (const auto& copy : copies) {
    if (auto r = remove_file_if_present(copy); !r) {
      return err(UnsentError::io(copy.parent_path().string(),
                                 "could not remove " + copy.string() + ", a copy of " + file.string() +
                                     " that an earlier version set aside: " + r.error().message()));
    }
    std::fprintf(stderr,
                 "talvio: removed %s, a copy of the kept recording %s that an earlier version set aside, with it\n",
                 copy.string().c_str(), file.string().c_str());
  }
  copies_.erase(file.string());
  // A set-aside file of its length still to be judged may be a copy that
  // only opening shows: judged against what this recording held.
  if (unjudged && judging_ && bytes) gone_while_judging_.push_back({file, std::move(*bytes)});
  return {};
}

void UnsentStore::drop_copies_of(const fs::path& file) const {
  auto judged = copies_.find(file.string());
  if (judged == copies_.end()) return;
  for (const auto& copy : judged->second) {
    const auto now = file_id(copy.path);
    if (!now || now->device != copy.device || now->inode != copy.inode) continue;
    // Left when it cannot be removed: the next start judges it again.
    if (auto r = remove_file_if_present(copy.path); !r) {
      std::fprintf(stderr,
                   "talvio: could not remove %s, a copy of the kept recording %s that an earlier version set "
                   "aside: %s\n",
                   copy.path.string().c_str(), file.string().c_str(), r.error().message().c_str());
      continue;
    }
    std::fprintf(stderr,
                 "talvio: removed %s, a copy of the kept recording %s that an earlier version set aside, as that "
                 "one moved\n",
                 copy.path.string().c_str(), file.string().c_str());
  }
  copies_.erase(judged);
}

std::optional<fs::path> UnsentStore::listed_copy(const fs::path& file, const UnsentId& id) const {
  // Every copy of one recording carries its creation time and length in its
  // id (only the counter can differ, when a copy moved under a free id), so
  // only those names are compared. A recording removed while this is judged
  // is compared by the bytes it had.
  struct Listed {
    fs::path path;
    std::optional<std::string> removed;
  };
  std::vector<Listed> listed;
  auto same_length = [&](const UnsentId& other) { return other.created_at == id.created_at && other.ms == id.ms; };
  auto look_in = [&](const fs::path& folder) {
    std::vector<Found> found;
    std::vector<Refused> refused;
    (void)collect(folder, found, refused, same_length);
    for (const auto& f : found) listed.push_back({folder / file_name_of(f.recording.id), std::nullopt});
  };
  look_in(dir_);
  if (auto spare = readable_spare_dir()) look_in(*spare);
  {
    std::lock_guard lock(copies_lock_);
    for (const auto& gone : gone_while_judging_) {
      auto other = parse_unsent_id(gone.path.stem().string());
      if (other && same_length(*other)) listed.push_back({gone.path, gone.sealed});
    }
  }
  if (listed.empty()) return std::nullopt;

  // What cannot be read cannot be shown to be a copy: it is listed.
  const std::size_t bound = read_bound(id.ms);
  auto bytes = read_whole_file(file, bound, Links::Refuse);
  if (!bytes) return std::nullopt;
  // A copy is byte for byte the same; a recording sealed again (a fresh
  // nonce) is only the same once both are opened. Opened only when the bytes
  // differ, and at most once for the file itself.
  std::optional<Result<std::string, SealError>> plain;
  for (const auto& other : listed) {
    auto theirs = other.removed ? Result<std::string, std::error_code>(*other.removed)
                                : read_whole_file(other.path, bound, Links::Refuse);
    if (!theirs) continue;
    if (*theirs == *bytes) return other.path;
    if (!plain) plain = open_sealed(key_, *bytes);
    if (!*plain) continue;
    auto opened = open_sealed(key_, *theirs);
    if (opened && *opened == **plain) return other.path;
  }
  return std::nullopt;
}

bool UnsentStore::kept_as_copy(const fs::path& from, const UnsentId& id, const fs::path& copy) const {
  std::lock_guard lock(copies_lock_);
  const bool removed = std::any_of(gone_while_judging_.begin(), gone_while_judging_.end(),
                                   [&](const Removed& gone) { return gone.path == copy; });
  if (removed) {
    // The user deleted (or sent) that recording while this was judged: its
    // copy goes with it.
    if (auto r = remove_file_if_present(from); !r) {
      std::fprintf(stderr,
                   "talvio: could not remove %s, a copy of the kept recording %s that an earlier version set aside: "
                   "%s\n",
                   from.string().c_str(), copy.string().c_str(), r.error().message().c_str());
    } else {
      std::fprintf(stderr,
                   "talvio: removed %s, a copy of the kept recording %s that an earlier version set aside, with it\n",
                   from.string().c_str(), copy.string().c_str());
    }
    return true;
  }
  const auto seen = file_id(from);
  if (!seen) return true;  // gone meanwhile
  // That recording went some other way meanwhile: this file is what is
  // left of it, and is listed again.
  if (refusal(copy, id)) return false;
  auto& judged = copies_[copy.string()];
  if (std::none_of(judged.begin(), judged.end(), [&](const AsideCopy& c) { return c.path == from; })) {
    judged.push_back({from, seen->device, seen->inode});
  }
  std::lock_guard told_lock(told_lock_);
  if (told_.insert({from.string(), seen->device, seen->inode}).second) {
    std::fprintf(stderr,
                 "talvio: the kept recording %s, set aside by an earlier version, is a copy of %s and is not "
                 "listed again; it stays where it is until that one goes\n",
                 from.string().c_str(), copy.string().c_str());
  }
  return true;
}

std::size_t UnsentStore::list_set_aside_again(const fs::path& folder) {
  std::size_t back = 0;
  for (const auto& [from, stem] : set_aside_in(folder)) {
    const UnsentId parsed = *parse_unsent_id(stem);
    // Only what is a recording of its length: anything else stays aside.
    if (refusal(from, parsed)) continue;
    // A second copy of a recording already listed (the data folder's and
    // the spare folder's copy of one recording, one of them set aside)
    // would list it, and let it be sent, twice. It stays aside, on disk,
    // until that recording goes, and then goes with it.
    // Judged without the locks: opening may wait for the credential store,
    // and neither a keep nor a removal must wait for it here. One file at a
    // time, so that of two copies set aside the second is judged against
    // the first.
    if (auto copy = listed_copy(from, parsed); copy && kept_as_copy(from, parsed, *copy)) continue;
    std::lock_guard lock(keep_lock_);
    for (std::uint64_t n = parsed.n;; ++n) {
      const std::string id = n == parsed.n ? stem : id_text(parsed.created_at, parsed.ms, n);
      if (name_taken(file_name_of(id))) continue;
      const fs::path to = folder / file_name_of(id);
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        std::fprintf(stderr, "talvio: the kept recording %s, set aside by an earlier version, is listed again as %s\n",
                     from.string().c_str(), to.string().c_str());
        ++back;
      } else if (errno == EEXIST) {
        continue;
      } else {
        std::fprintf(stderr, "talvio: could not list the kept recording %s again as %s: %s\n", from.string().c_str(),
                     to.string().c_str(), std::strerror(errno));
      }
      break;
    }
  }
  return back;
}

SpareGathering UnsentStore::gather() {
  SpareGathering report;
  {
    // An earlier version moved recordings that did not open aside (and kept
    // only a few): every one still there is listed again, for the key that
    // sealed it, unless another copy of it is listed already.
    {
      std::lock_guard lock(copies_lock_);
      judging_ = true;
    }
    (void)list_set_aside_again(dir_);
    if (auto spare = readable_spare_dir()) (void)list_set_aside_again(*spare);
    std::lock_guard lock(copies_lock_);
    judging_ = false;
    gone_while_judging_.clear();
  }
  if (spare_root_.empty()) return report;
  auto spare = open_private_folder(spare_root_, false);
  if (!spare) {
    if (!spare.error().missing) report.problem = spare.error().text;
    return report;
  }
  const fs::path from_dir = spare_dir();
  std::lock_guard lock(keep_lock_);
  std::vector<Found> found;
  std::vector<Refused> refused;
  auto listed = collect(from_dir, found, refused);
  auto leave = [&report](std::string why) {
    ++report.left;
    if (report.problem.empty()) report.problem = std::move(why);
  };
  for (auto& r : refused) {
    ++report.refused;
    leave("left " + r.path.string() + ", which " + r.why + " and so is no kept recording");
  }
  // What was listed before a failure is still moved.
  if (!listed && report.problem.empty()) {
    report.problem = "could not list " + from_dir.string() + ": " + listed.error().message();
  }
  for (const auto& f : found) {
    const fs::path from = from_dir / file_name_of(f.recording.id);
    const auto parsed = parse_unsent_id(f.recording.id);
    if (refusal(from, *parsed)) continue;
    fs::path to = dir_ / from.filename();
    if (examinable(to)) {
      // Compared only when both are recordings of this length, read no
      // further than such a recording goes.
      const std::size_t bound = read_bound(parsed->ms);
      if (!refusal(to, *parsed)) {
        auto here = read_whole_file(from, bound, Links::Refuse);
        auto there = read_whole_file(to, bound, Links::Refuse);
        if (here && there && *here == *there) {
          std::lock_guard copies_lock(copies_lock_);
          if (auto r = remove_file_if_present(from); !r) {
            leave("could not remove " + from.string() + ": " + r.error().message());
          } else {
            ++report.moved;
            drop_copies_of(from);
          }
          continue;
        }
      }
      std::string id;
      for (std::uint64_t n = 0;; ++n) {
        id = id_text(parsed->created_at, parsed->ms, n);
        if (!name_taken(file_name_of(id))) break;
      }
      to = dir_ / file_name_of(id);
    }
    // The move and the end of its copies are one step for a removal.
    std::lock_guard copies_lock(copies_lock_);
    if (auto m = move_file_atomic(from, to); !m) {
      leave("could not move " + from.string() + " into " + dir_.string() + ": " + m.error().message());
      continue;
    }
    ++report.moved;
    drop_copies_of(from);
  }
  return report;
}

}  // namespace talvio
