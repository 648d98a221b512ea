// Whether this test program is built with a sanitizer. Such a build runs
// several times slower and keeps shadow memory beside every allocation, so
// a test's bounds on elapsed time or on memory growth say nothing there; its
// other checks still hold.
#pragma once

namespace talvio::testing {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace talvio::testing
