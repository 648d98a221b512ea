// A started child resets the program's signal actions before it unblocks
// its signals: until exec the handlers are the program's own, and one run in
// the child acts on what the child shares with the program (the termination
// pipe among it). Each case runs in a child of its own, with handlers like
// the program's, and a real signal left pending until the unblock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/child_process.hpp"

namespace talvio {
namespace {

int g_handled_fd = -1;

void note(int sig) {
  const char c = static_cast<char>(sig);
  [[maybe_unused]] auto n = ::write(g_handled_fd, &c, 1);
}
void note_info(int sig, siginfo_t*, void*) { note(sig); }

// In the child: handlers for the program's signals, one SA_SIGINFO handler,
// SIGPIPE ignored (as the program has it, for its sockets); then what a
// started child does before exec, with `raised` pending meanwhile. Exit
// codes: 2 went on past the unblock with an action left in place.
[[noreturn]] void child(int raised, int handled_fd) {
  g_handled_fd = handled_fd;
  struct sigaction plain {};
  plain.sa_handler = note;
  sigemptyset(&plain.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) ::sigaction(sig, &plain, nullptr);
  struct sigaction info {};
  info.sa_sigaction = note_info;
  info.sa_flags = SA_SIGINFO;
  sigemptyset(&info.sa_mask);
  ::sigaction(SIGUSR2, &info, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);

  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::raise(raised);  // pending: blocked
  reset_signal_actions();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the pending signal arrives here
  // Still here: the signal was ignored, or a handler ran.
  ::_exit(2);
}

TEST(ChildSignals, ASignalPendingAtTheUnblockTakesItsDefaultActionNotTheProgramsOne) {
  for (int raised : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) {
    SCOPED_TRACE(std::string("signal ") + ::strsignal(raised));
    int handled[2];
    ASSERT_EQ(::pipe2(handled, O_CLOEXEC | O_NONBLOCK), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(handled[0]);
      child(raised, handled[1]);
    }
    ::close(handled[1]);
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    ASSERT_EQ(waited, pid);
    char byte = 0;
    const ssize_t n = ::read(handled[0], &byte, 1);
    ::close(handled[0]);
    EXPECT_LE(n, 0) << "the program's handler ran in the child";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), raised);
  }
}

}  // namespace
}  // namespace talvio
