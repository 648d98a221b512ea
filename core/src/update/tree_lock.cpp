#include "update/tree_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "update/install_tree.hpp"

namespace talvio::update {
namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

std::string tree_busy_text(const InstallTree& tree) {
  return "another program is changing the installation in " + tree.root.string();
}

Result<TreeLock, std::string> TreeLock::take(const InstallTree& tree, std::chrono::milliseconds wait) {
  const auto path = tree.lock_file();
  // Not followed: a link there (even a dangling one) would make us create or
  // lock whatever it names. Not blocking: a named pipe there is refused
  // below rather than waited on.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return err(path.string() + " is a link, not the tree's lock file");
    if (e == EISDIR) return err(path.string() + " is a folder, not the tree's lock file");
    return err("could not open " + path.string() + ": " + errno_text(e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(path.string() + " is not a regular file, so it cannot be the tree's lock file");
  }
  // Polled rather than blocked on, so the wait has an end.
  const auto until = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return TreeLock(fd);
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return err("could not lock " + path.string() + ": " + errno_text(e));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  ::close(fd);
  return err(tree_busy_text(tree));
}

TreeLock::TreeLock(TreeLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TreeLock::~TreeLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace talvio::update
