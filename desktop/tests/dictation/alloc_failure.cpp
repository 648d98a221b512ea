#include "alloc_failure.hpp"

#include <cstdlib>
#include <new>

namespace talvio::desktop::alloc_failure {
namespace {

// Only the thread that made the FailAllocationsOf fails: the step under
// test runs there, while the suite's other threads (a fake server's accept
// loop, the runtime's workers) are not part of what is being tested and
// would end the process with an exception nobody catches.
thread_local std::size_t failing = 0;

bool fails(std::size_t size) { return failing != 0 && size >= failing && size <= failing + 1; }

}  // namespace

FailAllocationsOf::FailAllocationsOf(std::size_t size) { failing = size; }
FailAllocationsOf::~FailAllocationsOf() { failing = 0; }

void* allocate(std::size_t size) {
  if (fails(size)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace talvio::desktop::alloc_failure

void* operator new(std::size_t size) { return talvio::desktop::alloc_failure::allocate(size); }
void* operator new[](std::size_t size) { return talvio::desktop::alloc_failure::allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
