// The exit hook in a process of its own (each case forks): exit() runs the
// wind-up and ends the process with the status it gives, before the other
// exit handlers; a second exit() on another thread while the first one's
// wind-up runs waits for it instead of ending the process under it.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/linux/exit_hook.hpp"

namespace talvio::platform::linux_desktop {
namespace {

int report_fd = -1;

void report(const char* line) {
  const std::string text = std::string(line) + "\n";
  [[maybe_unused]] auto n = ::write(report_fd, text.data(), text.size());
}

// Whether the thread `tid` of this process is blocked in pause().
bool in_pause(pid_t tid) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (syscall >> number) && number == SYS_pause;
}

struct Ended {
  int status = -1;
  std::string said;
};

// Runs `body` in a child process; what it reported and how it ended.
template <class Body>
Ended in_child(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    report_fd = fds[1];
    body();
    ::_exit(99);  // not reached: the body ends the process
  }
  ::close(fds[1]);
  Ended ended;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) ended.said.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int raw = 0;
  ::waitpid(child, &raw, 0);
  ended.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return ended;
}

TEST(ExitHook, RunsTheWindUpAndEndsWithItsStatusBeforeTheOtherHandlers) {
  const Ended ended = in_child([] {
    // Registered first, so run after the hook: the process must end before.
    std::atexit([] { report("other handlers ran"); });
    auto installed = install_exit_hook([](int status) {
      report(("wound up " + std::to_string(status)).c_str());
      return status == 0 ? 1 : status;  // a recording was lost, say
    });
    if (!installed.ok()) report("not installed");
    std::exit(0);
  });
  EXPECT_EQ(ended.said, "wound up 0\n");
  EXPECT_EQ(ended.status, 1);
}

TEST(ExitHook, ASecondExitOnAnotherThreadWaitsForTheFirstOnesEnd) {
  const Ended ended = in_child([] {
    std::atexit([] { report("other handlers ran"); });
    static std::atomic<pid_t> second{0};
    static std::atomic<bool> winding{false};
    auto installed = install_exit_hook([](int status) {
      report("wind-up begun");
      winding.store(true);
      // The second exit() comes while this runs; it must be held, blocked,
      // until this one ends the process.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (;;) {
        const pid_t tid = second.load();
        if (tid != 0 && in_pause(tid)) break;
        if (std::chrono::steady_clock::now() > limit) {
          report("the second exit was never held");
          break;
        }
        std::this_thread::yield();
      }
      report("wind-up done");
      return status;
    });
    if (!installed.ok()) report("not installed");
    std::thread first([] { std::exit(3); });
    while (!winding.load()) std::this_thread::yield();
    std::thread other([] {
      second.store(static_cast<pid_t>(::syscall(SYS_gettid)));
      std::exit(7);
    });
    first.join();  // never returns: the process ends first
    other.join();
  });
  EXPECT_EQ(ended.said, "wind-up begun\nwind-up done\n");
  EXPECT_EQ(ended.status, 3) << "the second exit ended the process";
}

}  // namespace
}  // namespace talvio::platform::linux_desktop
