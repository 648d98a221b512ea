#include "store/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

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

}  // namespace

Status<std::error_code> write_file_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return err(ec);
  }

  fs::path temp = tmp_path(path, "." + unique_part() + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(last_error());

  auto fail = [&](std::error_code ec) -> Status<std::error_code> {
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
  return {};
}

}  // namespace talvio
