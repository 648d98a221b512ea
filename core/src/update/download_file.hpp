// The file an update's archive is downloaded into, and a read-only view of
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

// The largest archive downloaded, a build setting
// (TALVIO_UPDATE_ARCHIVE_MAX_MIB in config/update.cmake): the whole program
// with its modules and page packs to a small fraction of it.
extern const std::uint64_t kArchiveMaxBytes;

// A new, empty file in `folder` for a download of `version`, named
// ".incoming-{version}-{unique}.tar.gz" and readable by the owner only, so
// two downloads never share one. A start's pruning removes leftovers.
Result<std::filesystem::path, std::string> new_incoming_file(const std::filesystem::path& folder,
                                                             std::string_view version);

// A regular file mapped read-only for as long as the object lives. Its
// pages belong to the file, not to the process's heap.
class MappedFile {
 public:
  static Result<MappedFile, std::string> open(const std::filesystem::path& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {data_, size_}; }

 private:
  MappedFile(const char* data, std::size_t size) : data_(data), size_(size) {}
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace talvio::update
