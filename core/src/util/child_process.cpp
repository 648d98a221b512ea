#include "util/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <system_error>

namespace talvio {
namespace {

// What the child tells the parent through the report pipe, one record per
// message: a step that failed with its errno, or (from the middle process
// of a detached start) the id of the program's process, and for a watched
// start its wait status once it ended within the watch.
enum Step : int { kStarted = 0, kTie, kStreams, kFolder, kDescriptors, kSession, kFork, kExec, kEnded };

struct Report {
  int step;
  int value;
};

std::string step_text(int step) {
  switch (step) {
    case kTie: return "could not tie it to the program's life";
    case kStreams: return "could not hand it its standard streams";
    case kFolder: return "could not change to its working folder";
    case kDescriptors: return "could not close the program's descriptors for it";
    case kSession: return "could not give it a session of its own";
    case kFork: return "could not fork";
    default: return "";
  }
}

// From here to exec_prepared: only async-signal-safe calls.

void send(int fd, int step, int value) {
  const Report report{step, value};
  const char* at = reinterpret_cast<const char*>(&report);
  std::size_t left = sizeof report;
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void fail(int fd, int step, int error) {
  send(fd, step, error);
  ::_exit(127);
}

int dup_above(int fd, int floor) {
  int moved;
  do {
    moved = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
  } while (moved < 0 && errno == EINTR);
  return moved;
}

// Closes every descriptor from `first` up but `keep` by walking
// /proc/self/fd; false when that folder cannot be read.
bool close_listed(int first, int keep) {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // The kernel's linux_dirent64: the record's length at 16, its name at 19.
  alignas(8) char buf[4096];
  for (;;) {
    bool closed = false;
    if (::lseek(dir, 0, SEEK_SET) != 0) break;
    long n;
    while ((n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
      for (long at = 0; at < n;) {
        unsigned short length = 0;
        std::memcpy(&length, buf + at + 16, sizeof length);
        const char* name = buf + at + 19;
        at += length;
        if (*name < '0' || *name > '9') continue;  // "." and ".."
        int fd = 0;
        for (; *name >= '0' && *name <= '9'; ++name) fd = fd * 10 + (*name - '0');
        if (fd >= first && fd != keep && fd != dir) {
          ::close(fd);
          closed = true;
        }
      }
    }
    if (n < 0) break;
    // Closing while listing may skip entries: list again until a pass
    // finds nothing left to close.
    if (!closed) {
      ::close(dir);
      return true;
    }
  }
  ::close(dir);
  return false;
}

// Every descriptor from 3 up but `keep` closed. close_range where the
// kernel has it; the listing of /proc/self/fd where it does not; else
// each number up to `limit`.
bool close_the_rest(int keep, long limit) {
  const unsigned k = static_cast<unsigned>(keep);
  bool closed = (k == 3 || ::close_range(3, k - 1, 0) == 0) && ::close_range(k + 1, ~0U, 0) == 0;
  if (closed) return true;
  if (close_listed(3, keep)) return true;
  if (limit <= 0) return false;
  for (long fd = 3; fd < limit; ++fd) {
    if (fd != keep) ::close(static_cast<int>(fd));
  }
  return true;
}

// What the child needs, made before the fork.
struct Prepared {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: stay
  int streams[3];   // -1: as inherited
  long open_limit;
  pid_t parent;
  ChildTie tie;
  int watch_ms;  // detached: how long the middle process waits for the end
};

// In the process that becomes the program.
[[noreturn]] void exec_prepared(const Prepared& p, int report) {
  // The report pipe may have been given a number a standard stream is to
  // take (when the program runs with one of them closed).
  if (report < 3) {
    report = dup_above(report, 3);
    if (report < 0) ::_exit(127);
  }
  int streams[3] = {p.streams[0], p.streams[1], p.streams[2]};
  // A source that sits on another stream's number is lifted out of its way
  // first, or putting that stream in place would close it.
  for (int i = 0; i < 3; ++i) {
    if (streams[i] >= 0 && streams[i] < 3 && streams[i] != i) {
      streams[i] = dup_above(streams[i], 3);
      if (streams[i] < 0) fail(report, kStreams, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (streams[i] < 0) continue;
    int done;
    if (streams[i] == i) {
      done = ::fcntl(i, F_SETFD, 0);  // kept open across exec
    } else {
      do {
        done = ::dup2(streams[i], i);
      } while (done < 0 && (errno == EINTR || errno == EBUSY));
    }
    if (done < 0) fail(report, kStreams, errno);
  }
  if (p.dir && ::chdir(p.dir) != 0) fail(report, kFolder, errno);
  if (!close_the_rest(report, p.open_limit)) fail(report, kDescriptors, errno);
  // Still blocked since before the fork: no handler of the program's can
  // run here. A signal that is pending now takes its default action at the
  // unblock, as it would in the program started.
  reset_signal_actions();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.program, p.argv, p.envp);
  fail(report, kExec, errno);
}

long elapsed_ms(const timespec& since) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// In the middle process of a watched start: waits up to `p.watch_ms` for
// the program to end and, when it does, collects it and reports its wait
// status. A program still running is left to run on.
void watch_program(const Prepared& p, pid_t program, int report) {
  // It holds nothing of the program's while it waits: a descriptor of the
  // program's kept open here would keep its other end from seeing it close.
  if (!close_the_rest(report, p.open_limit)) return;
#ifdef SYS_pidfd_open
  const int watched = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
#else
  const int watched = -1;
#endif
  if (watched < 0) return;  // no way to wait with a bound: counted as running
  timespec since{};
  ::clock_gettime(CLOCK_MONOTONIC, &since);
  for (;;) {
    const long left = p.watch_ms - elapsed_ms(since);
    if (left <= 0) break;
    pollfd ended{watched, POLLIN, 0};
    const int ready = ::poll(&ended, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    break;
  }
  ::close(watched);
  int status = 0;
  pid_t collected;
  do {
    collected = ::waitpid(program, &status, WNOHANG);
  } while (collected < 0 && errno == EINTR);
  if (collected == program) send(report, kEnded, status);
}

// The child of the fork, before the program.
[[noreturn]] void run_child(const Prepared& p, int report) {
  switch (p.tie) {
    case ChildTie::Bound:
      // First of all: from here on the child dies with the thread that
      // started it. A parent that is gone already (it died after the fork,
      // before this) was not there to trigger it.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(report, kTie, errno);
      if (::getppid() != p.parent) ::_exit(127);  // nobody left to tell
      exec_prepared(p, report);
    case ChildTie::Successor:
      exec_prepared(p, report);
    case ChildTie::Detached: {
      if (::setsid() < 0) fail(report, kSession, errno);
      if (p.watch_ms > 0) {
        // The program's end must wait here to be collected: a SIGCHLD the
        // program ignores would have the kernel collect it unseen.
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        sigemptyset(&defaults.sa_mask);
        ::sigaction(SIGCHLD, &defaults, nullptr);
      }
      // A second fork leaves the program outside this (short-lived)
      // middle process: no session leader, so no terminal it opens becomes
      // its controlling one, and it is init's child once the middle ends.
      // _Fork: no fork handlers run in a copy of a process with threads.
      const pid_t program = ::_Fork();
      if (program < 0) fail(report, kFork, errno);
      if (program == 0) exec_prepared(p, report);
      send(report, kStarted, static_cast<int>(program));
      if (p.watch_ms > 0) watch_program(p, program, report);
      ::_exit(0);
    }
  }
  ::_exit(127);
}

std::string reason(int error) { return std::error_code(error, std::generic_category()).message(); }

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void reset_signal_actions() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    // Numbers the C library keeps for itself refuse; nothing to reset.
    ::sigaction(sig, &defaults, nullptr);
  }
}

namespace {

// start_child and start_watched: `tie` in place of the start's own, and for
// a detached start how long to watch it (0: not at all). `ended` is set when
// the watched program ended within its watch.
Result<pid_t, std::string> start_with(const ChildStart& start, ChildTie tie, int watch_ms, std::optional<int>& ended) {
  const std::string cannot = "could not start " + start.program;
  if (start.program.empty()) return err(std::string("could not start a program without a name"));
  std::vector<std::string> args;
  args.reserve(start.args.size() + 1);
  args.push_back(start.program);
  args.insert(args.end(), start.args.begin(), start.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = start.environment;
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int null_fd = -1;
  if (start.in == kNullStream || start.out == kNullStream || start.err == kNullStream) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return err(cannot + ": there is no /dev/null: " + reason(errno));
  }
  auto stream = [&](int given) { return given == kNullStream ? null_fd : given < 0 ? -1 : given; };
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    if (null_fd >= 0) ::close(null_fd);
    return err(cannot + ": no pipe: " + reason(error));
  }
  const Prepared prepared{start.program.c_str(),
                          argv.data(),
                          envp.data(),
                          start.dir.empty() ? nullptr : start.dir.c_str(),
                          {stream(start.in), stream(start.out), stream(start.err)},
                          ::sysconf(_SC_OPEN_MAX),
                          ::getpid(),
                          tie,
                          tie == ChildTie::Detached ? watch_ms : 0};

  // Blocked across the fork: the child keeps them blocked until its
  // handlers are back at their defaults.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(prepared, report[1]);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (pid < 0) {
    ::close(report[0]);
    return err(cannot + ": could not fork: " + reason(fork_error));
  }

  // The end of the pipe comes with exec (close-on-exec) or with the end of
  // the child, whichever comes first; a report before it says what failed.
  Report got{-1, 0};
  pid_t program = pid;
  bool failed = false;
  char buf[sizeof(Report)];
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(report[0], buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have < sizeof buf) continue;
    have = 0;
    std::memcpy(&got, buf, sizeof got);
    if (got.step == kStarted) {
      program = static_cast<pid_t>(got.value);
    } else if (got.step == kEnded) {
      ended = got.value;
    } else {
      failed = true;
      break;
    }
  }
  ::close(report[0]);

  if (tie == ChildTie::Detached) {
    reap(pid);  // the middle process, which ends at once
    if (!failed && program == pid) return err(cannot + ": it ended before it ran");
  } else if (failed) {
    reap(pid);  // it ended without reaching exec: not left as a zombie
  }
  if (failed) {
    if (got.step == kExec) return err(cannot + ": " + reason(got.value));
    return err(cannot + ": " + step_text(got.step) + ": " + reason(got.value));
  }
  return program;
}

}  // namespace

Result<pid_t, std::string> start_child(const ChildStart& start) {
  std::optional<int> ended;
  return start_with(start, start.tie, 0, ended);
}

Result<WatchedChild, std::string> start_watched(const ChildStart& start, std::chrono::milliseconds watch) {
  std::optional<int> ended;
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(watch.count(), 1, std::numeric_limits<int>::max());
  auto started = start_with(start, ChildTie::Detached, static_cast<int>(ms), ended);
  if (!started.ok()) return err(std::move(started).error());
  return WatchedChild{*started, ended};
}

std::string describe_end(int status) {
  if (WIFEXITED(status)) return "ended with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::sigdescr_np(signal);
    return "was ended by signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : std::string());
  }
  return "ended with wait status " + std::to_string(status);
}

}  // namespace talvio
