/*
 * Works out where the spare folder lies and accepts it only after examining it. The path comes
 * from the environment value or the user id; open_private_folder then makes the folder if asked,
 * opens it and judges type, owner and mode through the descriptor. That descriptor is closed on
 * every path, so callers receive just a path or a refusal.
 */
#include "store/spare_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace talvio {

namespace fs = std::filesystem;

fs::path spare_folder_from(const std::string& variable, unsigned long uid) {
  // For uid 1000, an empty value or "spare" gives /var/tmp/talvio-1000, while "/mnt/s" is taken as
  // it stands.
  if (!variable.empty() && fs::path(variable).is_absolute()) return fs::path(variable);
  return fs::path("/var/tmp") / ("talvio-" + std::to_string(uid));
}

fs::path spare_folder_from_env() {
  const char* v = std::getenv(kSpareFolderVariable);
  // The effective id, as in the owner check of open_private_folder.
  return spare_folder_from(v ? v : "", static_cast<unsigned long>(::geteuid()));
}

Result<fs::path, FolderRefusal> open_private_folder(const fs::path& folder, bool create) {
  auto refuse = [&](std::string why) {
    return err(FolderRefusal{false, "the spare folder " + folder.string() + " " + why});
  };
  auto os_error = [&](int code) { return refuse("cannot be used: " + std::generic_category().message(code)); };

  bool made = false;
  if (create) {
    if (fs::path parent = folder.parent_path(); !parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return refuse("cannot be used: " + ec.message());
    }
    // An existing folder is no error here, but it leaves `made` false, so its mode is judged below
    // and never repaired.
    if (::mkdir(folder.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return os_error(errno);
    }
  }
  // Opened without following a link, then examined through the open
  // descriptor: what is checked is what was opened.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since lstat may overwrite errno.
    const int code = errno;
    if (code == ENOENT) return err(FolderRefusal{true, "the spare folder " + folder.string() + " is not there"});
    // This only picks the wording; the folder is refused whatever lstat finds.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return refuse("is a symbolic link");
      if (!S_ISDIR(st.st_mode)) return refuse("is not a folder");
    }
    return os_error(code);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return os_error(code);
  }
  // The umask may have taken bits from a folder made just now; it is ours.
  if (made && (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) == 0) st.st_mode = (st.st_mode & ~07777) | 0700;
  ::close(fd);
  if (!S_ISDIR(st.st_mode)) return refuse("is not a folder");
  if (st.st_uid != ::geteuid()) return refuse("belongs to another user");
  // Mode 0750 leaves 050 and is refused; 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return refuse("is open to other users");
  return folder;
}

}  // namespace talvio
