#include "alloc_failure.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace talvio::desktop::alloc_failure {
namespace {

std::atomic<std::size_t> failing{0};

bool fails(std::size_t size) {
  const std::size_t at = failing.load(std::memory_order_relaxed);
  return at != 0 && size >= at && size <= at + 1;
}

}  // namespace

FailAllocationsOf::FailAllocationsOf(std::size_t size) { failing.store(size); }
FailAllocationsOf::~FailAllocationsOf() { failing.store(0); }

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
