#include "store/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "store/file_io.hpp"

namespace talvio {

namespace fs = std::filesystem;

fs::path tmp_path(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// A per-process unique part for the temporary name: the process id and a
// counter, so concurrent writers (threads or processes) never share a file.
std::string unique_part() {
  static std::atomic<unsigned long long> counter{0};
  return std::to_string(static_cast<long long>(::getpid())) + "-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

Status<std::error_code> write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// Whether the process that made a temporary may still be writing it. Our
// own process counts as running: another thread may be in the middle of a
// write of the same target.
bool owner_may_be_writing(long long pid) {
  if (pid == static_cast<long long>(::getpid())) return true;
  if (pid <= 0 || pid > 0x3fffffff) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void remove_stale_siblings(const fs::path& folder, std::string_view target_name) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto owner = temporary_owner(name, target_name);
    if (!owner || owner_may_be_writing(*owner)) continue;
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec)) continue;
    ::unlink(it->path().c_str());
  }
}

std::atomic<FolderSync> folder_sync{&::fsync};

// Makes the rename itself durable: the folder's entry is on disk too. A
// folder that cannot be opened or flushed is an error: the new name may not
// survive a power cut. A file system that has nothing to flush for a folder
// (EINVAL, ENOTSUP) is no failure.
Status<std::error_code> sync_folder(const fs::path& folder) {
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return err(last_error());
  const int synced = folder_sync.load()(dir);
  const std::error_code ec = synced == 0 ? std::error_code() : last_error();
  ::close(dir);
  if (synced == 0 || ec == std::errc::invalid_argument || ec == std::errc::not_supported) return {};
  return err(ec);
}

}  // namespace

FolderSync set_folder_sync_for_tests(FolderSync sync) { return folder_sync.exchange(sync ? sync : &::fsync); }

std::optional<long long> temporary_owner(std::string_view name, std::string_view target_name) {
  constexpr std::string_view ending = ".tmp";
  if (name.size() <= ending.size() || name.substr(name.size() - ending.size()) != ending) return std::nullopt;
  name.remove_suffix(ending.size());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view target = name.substr(0, dot);
  const std::string_view unique = name.substr(dot + 1);
  if (!target_name.empty() && target != target_name) return std::nullopt;
  const std::size_t dash = unique.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = unique.substr(0, dash);
  if (!all_digits(pid) || !all_digits(unique.substr(dash + 1)) || pid.size() > 10) return std::nullopt;
  return std::stoll(std::string(pid));
}

void remove_stale_temporaries(const fs::path& folder) {
  remove_stale_siblings(folder, {});
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    // Only the program's own subfolders, never through a link.
    if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) remove_stale_siblings(it->path(), {});
  }
}

Result<Written, std::error_code> write_file_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return err(ec);
  }

  remove_stale_siblings(parent.empty() ? fs::path(".") : parent, path.filename().string());

  fs::path temp = tmp_path(path, "." + unique_part() + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(last_error());

  auto fail = [&](std::error_code ec) -> Result<Written, std::error_code> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return err(ec);
  };

  if (auto w = write_all(fd, bytes); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(last_error());
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail(last_error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_error());
  // The target holds the new bytes from here on: whatever the folder's
  // flush says, this is the one copy, and it is written.
  Written written;
  if (auto synced = sync_folder(parent); !synced) {
    written.folder_flush = synced.error();
    std::fprintf(stderr,
                 "talvio: wrote %s, but could not flush its folder to the disk (%s): it may not outlive a power cut\n",
                 path.string().c_str(), written.folder_flush.message().c_str());
  }
  return written;
}

Status<std::error_code> move_file_atomic(const fs::path& from, const fs::path& to) {
  const fs::path parent = to.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return err(ec);
  }
  if (::rename(from.c_str(), to.c_str()) == 0) {
    // One file system: the file is under one name or the other whatever
    // happens, so a failed flush of the folder changes nothing about where
    // it is now.
    (void)sync_folder(parent);
    return {};
  }
  if (errno != EXDEV) return err(last_error());
  auto bytes = read_whole_file(from);
  if (!bytes) return err(bytes.error());
  auto w = write_file_atomic(to, *bytes);
  if (!w) return err(w.error());
  // The copy may not outlive a power cut yet: the original stays as well
  // (one file in two places is found and resolved by a later move).
  if (!w->folder_flushed()) return {};
  if (auto r = remove_file_if_present(from); !r) return r;
  return {};
}

}  // namespace talvio
