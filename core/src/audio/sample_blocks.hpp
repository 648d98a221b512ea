// Samples of unknown count kept in fixed blocks while they come, then
// moved into one list, holding them about once on the way.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace talvio {

// Memory of one block, mapped from the system and unmapped when freed, so
// that it goes back the moment it is freed. From malloc it would not once
// the process has freed a large buffer: malloc then raises its mapping
// threshold and serves blocks of this size from its heap, where freed ones
// stay resident, and the recording was held twice while it was copied out.
class MappedBlock {
 public:
  explicit MappedBlock(std::size_t bytes) : bytes_(bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = p;
  }
  MappedBlock(MappedBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), bytes_(other.bytes_) {}
  MappedBlock& operator=(MappedBlock&&) = delete;
  ~MappedBlock() { reset(); }
  void reset() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
    data_ = nullptr;
  }
  template <class T>
  T* as() const { return static_cast<T*>(data_); }

 private:
  void* data_ = nullptr;
  std::size_t bytes_;
};

// Samples kept in blocks of a fixed size while their count is unknown, so
// that nothing is copied to grow (a doubling vector holds up to three times
// its contents while it moves them), then moved into one list of the exact
// size, each block freed as soon as it is copied.
template <class T>
class Blocks {
 public:
  static constexpr std::size_t kBlockBytes = 4u << 20;
  static constexpr std::size_t kBlock = kBlockBytes / sizeof(T);

  void append(const T* p, std::size_t n) {
    while (n > 0) {
      if (blocks_.empty() || used_ == kBlock) {
        blocks_.emplace_back(kBlockBytes);
        used_ = 0;
      }
      const std::size_t k = std::min(n, kBlock - used_);
      std::memcpy(blocks_.back().template as<T>() + used_, p, k * sizeof(T));
      used_ += k;
      p += k;
      n -= k;
    }
  }
  std::size_t size() const { return blocks_.empty() ? 0 : (blocks_.size() - 1) * kBlock + used_; }
  // Appends every sample to `out` and empties this. The room is reserved
  // first but only written block by block, each block freed once copied:
  // reserved pages cost nothing until they are written, so this holds the
  // samples about once plus a block (filling the room first, as resizing
  // does, would hold them twice).
  template <class Out>
  void move_to(Out& out) {
    out.reserve(out.size() + size());
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      const std::size_t k = b + 1 == blocks_.size() ? used_ : kBlock;
      const T* p = blocks_[b].template as<T>();
      out.insert(out.end(), p, p + k);
      blocks_[b].reset();
    }
    blocks_.clear();
    used_ = 0;
  }

 private:
  std::vector<MappedBlock> blocks_;
  std::size_t used_ = 0;
};

}  // namespace talvio
