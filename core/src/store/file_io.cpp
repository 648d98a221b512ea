#include "store/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace talvio {

namespace {
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }
}  // namespace

bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Non-blocking, so that a FIFO in the file's place cannot hang the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err(last_error());
  auto fail = [&fd](std::errc code) {
    ::close(fd);
    return err(std::make_error_code(code));
  };
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto ec = last_error();
    ::close(fd);
    return err(ec);
  }
  if (S_ISDIR(st.st_mode)) return fail(std::errc::is_a_directory);
  // A FIFO, a device or a socket is never one of the program's files, and
  // reading one may never end.
  if (!S_ISREG(st.st_mode)) return fail(std::errc::invalid_argument);
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail(std::errc::file_too_large);
  // The size is a hint only (the file may change); a sparse giant never gets
  // this far when a bound is given.
  constexpr std::size_t kReserveAtMost = std::size_t(256) << 20;
  out.reserve(std::min(static_cast<std::size_t>(st.st_size), kReserveAtMost));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return err(ec);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return fail(std::errc::file_too_large);
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status<std::error_code> remove_file_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  auto ec = last_error();
  if (is_not_found(ec)) return {};
  return err(ec);
}

}  // namespace talvio
