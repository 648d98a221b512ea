#include "store/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace talvio {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Opens a regular file for reading; anything else is refused before a byte
// is read. Non-blocking, so that a FIFO in the file's place cannot hang the
// open.
Result<int, std::error_code> open_regular(const std::filesystem::path& path, Links links, struct stat& st) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return err(last_error());
  auto fail = [&fd](std::error_code ec) {
    ::close(fd);
    return err(ec);
  };
  if (::fstat(fd, &st) != 0) return fail(last_error());
  if (S_ISDIR(st.st_mode)) return fail(std::make_error_code(std::errc::is_a_directory));
  // A FIFO, a device or a socket is never one of the program's files, and
  // reading one may never end.
  if (!S_ISREG(st.st_mode)) return fail(std::make_error_code(std::errc::invalid_argument));
  if (st.st_size < 0) return fail(std::make_error_code(std::errc::invalid_argument));
  return fd;
}

FileId id_of(const struct stat& st) {
  return FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                static_cast<unsigned>(st.st_mode)};
}

}  // namespace

std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return id_of(st);
}

bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                     Links links, FileId* id) {
  struct stat st {};
  auto opened = open_regular(path, links, st);
  if (!opened) return err(opened.error());
  const int fd = *opened;
  if (id) *id = id_of(st);
  auto fail = [fd](std::error_code ec) {
    ::close(fd);
    return err(ec);
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail(std::make_error_code(std::errc::file_too_large));
  std::string out;
  // The size is a hint only (the file may change); a sparse giant never gets
  // this far when a bound is given.
  constexpr std::size_t kReserveAtMost = std::size_t(256) << 20;
  out.reserve(std::min(static_cast<std::size_t>(st.st_size), kReserveAtMost));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return fail(std::make_error_code(std::errc::file_too_large));
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<FileHead, std::error_code> read_file_head(const std::filesystem::path& path, std::size_t head_bytes) {
  struct stat st {};
  auto opened = open_regular(path, Links::Refuse, st);
  if (!opened) return err(opened.error());
  const int fd = *opened;
  FileHead out{static_cast<std::uintmax_t>(st.st_size), std::string(head_bytes, '\0')};
  std::size_t got = 0;
  while (got < head_bytes) {
    ssize_t n = ::read(fd, out.head.data() + got, head_bytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return err(ec);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.head.resize(got);
  return out;
}

Status<std::error_code> remove_file_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  auto ec = last_error();
  if (is_not_found(ec)) return {};
  return err(ec);
}

namespace {

std::filesystem::path unreadable_name(const std::filesystem::path& path, std::uint64_t seconds, std::uint64_t attempt) {
  std::string name = path.filename().string() + ".unreadable-" + std::to_string(seconds);
  if (attempt > 1) name += "-" + std::to_string(attempt);
  return path.parent_path() / name;
}

}  // namespace

namespace {

constexpr std::string_view kAsideMark = ".unreadable-";

struct AsideName {
  std::string original;
  std::uint64_t seconds = 0;
  std::uint64_t attempt = 1;
};

std::optional<std::uint64_t> digits_value(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// "<original>.unreadable-<seconds>" or "...-<seconds>-<attempt>".
std::optional<AsideName> parse_aside_name(std::string_view name) {
  const std::size_t mark = name.rfind(kAsideMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  AsideName out;
  out.original = std::string(name.substr(0, mark));
  std::string_view rest = name.substr(mark + kAsideMark.size());
  const std::size_t dash = rest.find('-');
  auto seconds = digits_value(rest.substr(0, dash));
  if (!seconds) return std::nullopt;
  out.seconds = *seconds;
  if (dash != std::string_view::npos) {
    auto attempt = digits_value(rest.substr(dash + 1));
    if (!attempt) return std::nullopt;
    out.attempt = *attempt;
  }
  return out;
}

bool same_kind(const std::filesystem::path& path, const std::string& original, AsideKind) {
  return original == path.filename().string();
}

// The first bytes of every sealed file, and the fewest bytes one has.
constexpr std::string_view kSealedHead = "TLV1";
constexpr off_t kSealedLeast = 32;

// Whether a file moved aside counts toward the bound, as one that is
// nobody's texts. Not so: a file without read permission for its owner, or
// whose first bytes cannot be read (set aside by the disk's refusal, not
// for what it holds: readable again once the disk allows), and a whole
// sealed file (most likely sealed with a data key the credential store
// lost, which may come back).
bool counted_in_bound(const std::filesystem::path& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return true;
  if ((st.st_mode & S_IRUSR) == 0) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return false;
  char head[4] = {};
  ssize_t n = -1;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return false;
  const bool sealed = st.st_size >= kSealedLeast && static_cast<std::size_t>(n) == kSealedHead.size() &&
                      std::string_view(head, sizeof head) == kSealedHead;
  return !sealed;
}

}  // namespace

void prune_aside(const std::filesystem::path& path, AsideKind kind, std::size_t keep,
                 const std::filesystem::path& spared) {
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  struct Entry {
    std::filesystem::path path;
    struct timespec modified {};
  };
  std::vector<Entry> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto parsed = parse_aside_name(it->path().filename().string());
    if (!parsed || !same_kind(path, parsed->original, kind)) continue;
    if (!spared.empty() && it->path().filename() == spared.filename()) continue;
    struct stat st {};
    // Only what a move aside can have made of one file: never a folder.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!counted_in_bound(it->path(), st)) continue;
    found.push_back({it->path(), st.st_mtim});
  }
  // The one just moved aside is one of those kept.
  if (!spared.empty() && keep > 0) --keep;
  if (found.size() <= keep) return;
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
    return a.path > b.path;
  });
  for (std::size_t i = keep; i < found.size(); ++i) ::unlink(found[i].path.c_str());
}

Result<std::filesystem::path, std::error_code> move_aside_unreadable(const std::filesystem::path& path, AsideKind kind,
                                                                     std::size_t keep) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  const std::uint64_t seconds = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  auto moved = [&](std::filesystem::path aside) {
    prune_aside(path, kind, keep, aside);
    return aside;
  };
  // Numbered on from the last one moved aside in this second, never below
  // it: a number freed by pruning would make the newest look the oldest.
  std::uint64_t first = 1;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(path.parent_path().empty() ? "." : path.parent_path(), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      auto parsed = parse_aside_name(it->path().filename().string());
      if (parsed && parsed->original == path.filename().string() && parsed->seconds == seconds) {
        first = std::max(first, parsed->attempt + 1);
      }
    }
  }
  for (std::uint64_t attempt = first;; ++attempt) {
    const std::filesystem::path aside = unreadable_name(path, seconds, attempt);
    // Never over an earlier file moved aside: each is somebody's data.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return moved(aside);
    const int code = errno;
    if (code == EEXIST) continue;
    if (code != EINVAL && code != ENOSYS) return err(std::error_code(code, std::generic_category()));
    // A file system without the no-replace rename: a hard link cannot
    // replace either, and the old name goes once the new one holds the file.
    if (::link(path.c_str(), aside.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0) {
        auto ec = last_error();
        ::unlink(aside.c_str());
        return err(ec);
      }
      return moved(aside);
    }
    if (errno == EEXIST) continue;
    return err(last_error());
  }
}

}  // namespace talvio
