// A failed allocation on demand: while a FailAllocationsOf lives, every
// allocation of about `size` bytes (a string of that length and its end
// mark) on the thread that made it throws std::bad_alloc, as a memory limit
// would for one large buffer.
// The suite's global operator new is replaced to make this possible.
#pragma once

#include <cstddef>

namespace talvio::desktop::alloc_failure {

class FailAllocationsOf {
 public:
  explicit FailAllocationsOf(std::size_t size);
  ~FailAllocationsOf();
  FailAllocationsOf(const FailAllocationsOf&) = delete;
  FailAllocationsOf& operator=(const FailAllocationsOf&) = delete;
};

}  // namespace talvio::desktop::alloc_failure
