/*
 * Owns the files an update goes through: IncomingFile creates and locks the one a download gets,
 * ArchiveFile opens an archive for reading, and MappedFile holds its bytes in memory. Each owner
 * releases its resource in its destructor, and a moved-from one holds -1 or null and releases
 * nothing. The shared lock kept by an IncomingFile is what incoming_file_held looks for from
 * outside.
 */
#include "update/download_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "update/install_tree.hpp"
#include "update/tree_lock.hpp"
#include "update/version.hpp"

namespace talvio::update {

// The build gives the setting to this file alone.
#ifndef TALVIO_UPDATE_ARCHIVE_MAX_MIB
#error "TALVIO_UPDATE_ARCHIVE_MAX_MIB comes from config/update.cmake"
#endif
// Widened before multiplying: 4096 MiB is 2^32 bytes, which 32-bit arithmetic would turn into 0.
const std::uint64_t kArchiveMaxBytes = std::uint64_t{TALVIO_UPDATE_ARCHIVE_MAX_MIB} * 1024 * 1024;

Result<ArchiveFile, std::string> ArchiveFile::open(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from waiting on a FIFO that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return err("could not read " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  // Asked of the descriptor, not the path, so the file checked is the very one read later.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("could not read " + path.string() + ": not a regular file");
  }
  return ArchiveFile(fd);
}

ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ArchiveFile& ArchiveFile::operator=(ArchiveFile&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before the new one is taken; without the self test above, a
    // self-move would close the file it keeps.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ArchiveFile::~ArchiveFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<MappedFile, std::string> ArchiveFile::map() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return err(std::string("could not read the update archive: ") + std::strerror(errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap rejects a length of 0, so an empty file becomes an empty view with nothing to unmap.
  if (size == 0) return MappedFile(nullptr, 0);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (mapped == MAP_FAILED) return err(std::string("could not read the update archive: ") + std::strerror(errno));
  // The mapping stays valid after the descriptor is closed, so it may outlive this ArchiveFile.
  return MappedFile(static_cast<const char*>(mapped), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

Result<IncomingFile, std::string> IncomingFile::create(const InstallTree& tree, std::string_view version) {
  // The version becomes part of a file name: only a strict one can, which
  // keeps separators out of it.
  if (!parse_version(version)) return err("the update's version " + std::string(version) + " is not a version");
  // Created and locked under the tree's lock: a prune, which holds it too,
  // sees either no file or a held one.
  auto lock = TreeLock::take(tree, tree.lock_wait);
  if (!lock.ok()) return err("could not keep the update's download: " + lock.error());
  constexpr std::string_view kSuffix = ".tar.gz";
  const auto folder = tree.versions();
  std::string name = (folder / (".incoming-" + std::string(version) + "-XXXXXX")).string();
  name += kSuffix;
  // Replaces the six X's in `name` itself; they must stand right before the suffix, whose length
  // (7) is passed along.
  const int fd = ::mkostemps(name.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC);
  if (fd < 0) {
    return err("could not create a file for the update in " + folder.string() + ": " + std::strerror(errno));
  }
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    // Kept at once, because unlink and close may change errno before the message is built.
    const int e = errno;
    ::unlink(name.c_str());
    ::close(fd);
    return err("could not lock " + name + ": " + std::strerror(e));
  }
  return IncomingFile(name, fd);
}

IncomingFile::IncomingFile(IncomingFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

IncomingFile::~IncomingFile() {
  if (fd_ < 0) return;
  // Removed while still held: a prune never finds it unheld.
  ::unlink(path_.c_str());
  ::close(fd_);
}

bool incoming_file_held(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool held = false;
  // Tries for the exclusive lock, which the shared one of a living IncomingFile blocks. Only
  // EWOULDBLOCK means held; a file that cannot be opened or is not regular counts as not held. A
  // lock won here ends with the close below.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    held = errno == EWOULDBLOCK;
  }
  ::close(fd);
  return held;
}

}  // namespace talvio::update
