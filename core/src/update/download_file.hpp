// The file an update's archive is downloaded into, and read-only views of
// it: the archive is streamed to disk, then verified and unpacked from
// there, so a large archive never sits in the process's own memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace talvio::update {

struct InstallTree;

// The largest archive downloaded, a build setting
// (TALVIO_UPDATE_ARCHIVE_MAX_MIB in config/update.cmake): the whole program
// with its modules and page packs to a small fraction of it.
extern const std::uint64_t kArchiveMaxBytes;

class MappedFile;

// A regular file held open for reading. The archive is verified and
// unpacked through one such descriptor: whatever happens to its name in
// between (replaced, removed), what is unpacked is what was verified.
class ArchiveFile {
 public:
  // Opens `path` without following a link; only a regular file will do.
  static Result<ArchiveFile, std::string> open(const std::filesystem::path& path);
  ArchiveFile(ArchiveFile&& other) noexcept;
  ArchiveFile& operator=(ArchiveFile&& other) noexcept;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile();

  int fd() const { return fd_; }
  // The file's whole content as it is now.
  Result<MappedFile, std::string> map() const;

 private:
  explicit ArchiveFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A file mapped read-only for as long as the object lives. Its pages
// belong to the file, not to the process's heap.
class MappedFile {
 public:
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {data_, size_}; }

 private:
  friend class ArchiveFile;
  MappedFile(const char* data, std::size_t size) : data_(data), size_(size) {}
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// A new, empty file in the tree's versions/ for a download of `version`,
// named ".incoming-{version}-{unique}.tar.gz" and readable by the owner
// only, so two downloads never share one. While the object lives the file
// is locked, and another program's prune leaves it alone; it removes the
// file when it goes. A start's pruning removes leftovers of a program that
// ended without.
class IncomingFile {
 public:
  static Result<IncomingFile, std::string> create(const InstallTree& tree, std::string_view version);
  IncomingFile(IncomingFile&& other) noexcept;
  IncomingFile& operator=(IncomingFile&&) = delete;
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;
  ~IncomingFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  IncomingFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// Whether the ".incoming-..." file at `path` is held by an IncomingFile of
// any program (its lock taken); a file that cannot be opened is not.
bool incoming_file_held(const std::filesystem::path& path);

}  // namespace talvio::update
