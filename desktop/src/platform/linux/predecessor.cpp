#include "platform/linux/predecessor.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "common/diagnostics.hpp"

namespace talvio::platform::linux_desktop {

std::string replaced_by_entry() { return std::string(kReplacesVariable) + "=" + std::to_string(::getpid()); }

void wait_for_predecessor(std::chrono::seconds limit) {
  const char* value = std::getenv(kReplacesVariable);
  if (!value) return;
  const std::string named(value);
  ::unsetenv(kReplacesVariable);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(named.data(), named.data() + named.size(), pid);
  // Only the parent is waited for: while it lives its id cannot name another
  // process, and once it has ended this process has another parent.
  if (ec != std::errc() || end != named.data() + named.size() || pid <= 1 || pid != ::getppid()) return;
  // Through the system call: this C library's header does not declare its
  // wrapper for C++.
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle < 0) {
    if (errno != ESRCH) desktop::log_could_not("wait for the program this one replaces", std::strerror(errno));
    return;
  }
  // The parent may have ended between the check above and the open, and its
  // id been taken by another process, which the handle would then name.
  // Still the parent now means it was the parent all along (a child whose
  // parent ends gets another parent at once, before the id is free again),
  // so the handle is the parent's; otherwise the parent has ended already.
  if (::getppid() != pid) {
    ::close(handle);
    return;
  }
  desktop::log_line("waiting for the program this one replaces to end");
  // The handle becomes readable when the process ends, whether or not its
  // own parent has collected it yet.
  pollfd watch{handle, POLLIN, 0};
  int ready = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    ready = ::poll(&watch, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  ::close(handle);
  if (ready == 0) {
    desktop::log_line("the program this one replaces has not ended within " +
                      std::to_string(limit.count()) + " s; starting beside it");
  }
}

}  // namespace talvio::platform::linux_desktop
