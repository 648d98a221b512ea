// A small tmpfs mounted on a folder for one test, to make real write
// failures: full (ENOSPC) or read-only (EROFS). Mounting needs root (or the
// capability); where it is not permitted, mounted() is false and the test
// skips. Unmounted (lazily, so nothing can keep it busy) when it goes.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace talvio::test {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::filesystem::path where) : where_(std::move(where)) {
    std::filesystem::create_directories(where_);
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return where_; }

  // Takes every free block: the next write of any size fails with ENOSPC.
  bool fill() {
    const int fd = ::open((where_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    bool full = false;
    for (int i = 0; i < 1024 && !full; ++i) {
      if (::write(fd, block.data(), block.size()) < 0) full = errno == ENOSPC;
    }
    for (int i = 0; i < 4096 && full; ++i) {  // the last bytes of a part-filled block
      if (::write(fd, "f", 1) < 0) break;
    }
    ::close(fd);
    return full;
  }

  bool make_read_only() {
    return ::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k") == 0;
  }
  bool make_writable() {
    return ::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=64k") == 0;
  }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

}  // namespace talvio::test
