#include "store/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace talvio {

namespace {
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }
}  // namespace

bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(last_error());
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return err(std::make_error_code(std::errc::is_a_directory));
  }
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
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
