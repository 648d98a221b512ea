// The tar child resets the program's signal handlers before it unblocks its
// signals: until exec they are the program's own, and one run in the child
// acts on what the child shares with the program (the termination pipe
// among it). Each case runs in a child of its own, with handlers like the
// program's, and a real signal left pending until the unblock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "update/unpack.hpp"

namespace talvio::update {
namespace {

int g_handled_fd = -1;

void note(int sig) {
  const char c = static_cast<char>(sig);
  [[maybe_unused]] auto n = ::write(g_handled_fd, &c, 1);
}
void note_info(int sig, siginfo_t*, void*) { note(sig); }

// In the child: handlers for the program's signals, one SA_SIGINFO handler,
// SIGQUIT ignored; then what the tar child does before exec, with `raised`
// pending meanwhile. Exit codes: 0 went on past the unblock with every
// disposition as meant, 2 a handler left in place, 3 SIGQUIT no longer
// ignored.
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
  ::sigaction(SIGQUIT, &ignore, nullptr);

  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::raise(raised);  // pending: blocked
  reset_caught_signals();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the pending signal arrives here
  // Still here: the signal was ignored, or a handler ran.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) ::_exit(2);
  }
  struct sigaction quit {};
  ::sigaction(SIGQUIT, nullptr, &quit);
  if (quit.sa_handler != SIG_IGN) ::_exit(3);
  ::_exit(0);
}

TEST(TarChildSignals, ASignalPendingAtTheUnblockTakesItsDefaultActionNotTheProgramsHandler) {
  struct Case {
    int raised;
    bool ends_the_child;  // its default action ends a process
  };
  const Case cases[] = {{SIGTERM, true}, {SIGINT, true},  {SIGHUP, true},
                        {SIGUSR1, true}, {SIGUSR2, true}, {SIGQUIT, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("signal ") + ::strsignal(c.raised));
    int handled[2];
    ASSERT_EQ(::pipe2(handled, O_CLOEXEC | O_NONBLOCK), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(handled[0]);
      child(c.raised, handled[1]);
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
    if (c.ends_the_child) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      EXPECT_EQ(WTERMSIG(status), c.raised);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "an ignored signal did not stay ignored";
    }
  }
}

}  // namespace
}  // namespace talvio::update
