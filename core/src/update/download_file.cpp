#include "update/download_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "update/version.hpp"

namespace talvio::update {

// The build gives the setting to this file alone.
#ifndef TALVIO_UPDATE_ARCHIVE_MAX_MIB
#error "TALVIO_UPDATE_ARCHIVE_MAX_MIB comes from config/update.cmake"
#endif
const std::uint64_t kArchiveMaxBytes = std::uint64_t{TALVIO_UPDATE_ARCHIVE_MAX_MIB} * 1024 * 1024;

Result<std::filesystem::path, std::string> new_incoming_file(const std::filesystem::path& folder,
                                                             std::string_view version) {
  // The version becomes part of a file name: only a strict one can, which
  // keeps separators out of it.
  if (!parse_version(version)) return err("the update's version " + std::string(version) + " is not a version");
  constexpr std::string_view kSuffix = ".tar.gz";
  std::string name = (folder / (".incoming-" + std::string(version) + "-XXXXXX")).string();
  name += kSuffix;
  const int fd = ::mkstemps(name.data(), static_cast<int>(kSuffix.size()));
  if (fd < 0) {
    return err("could not create a file for the update in " + folder.string() + ": " + std::strerror(errno));
  }
  ::close(fd);
  return std::filesystem::path(name);
}

Result<MappedFile, std::string> MappedFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return err("could not read " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("could not read " + path.string() + ": not a regular file");
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) {
    ::close(fd);
    return MappedFile(nullptr, 0);
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int e = errno;
  ::close(fd);
  if (mapped == MAP_FAILED) return err("could not read " + path.string() + ": " + std::strerror(e));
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

}  // namespace talvio::update
