// Starting a child: what it is handed of the program (its standard streams
// and nothing else; signal actions at their defaults, none blocked) and how
// long it lives (a bound child ends with the program, even one whose program
// died right after the fork; a detached one lives on in a session of its
// own), and how a watched detached start tells a program that ended at once
// from one that runs on. Live children are looked at through /proc while they run `cat`,
// which opens nothing of its own once it has echoed a line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/child_process.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;

// Waits this long at most for a child's output to end, so that a fault
// fails the test instead of hanging it.
constexpr int kLimitMs = 60000;

struct Pipe {
  int read = -1;
  int write = -1;
  explicit Pipe(int flags = O_CLOEXEC) {
    int fds[2];
    if (::pipe2(fds, flags) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// What `fd` gave, and whether its end came in time.
struct Output {
  std::string text;
  bool ended = false;
};
Output read_to_end(int fd) {
  Output out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return out;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.ended = true;
      return out;
    }
    out.text.append(buf, static_cast<std::size_t>(n));
  }
}

// One line from `fd`, read byte by byte.
std::optional<std::string> read_line(int fd) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kLimitMs) <= 0) return std::nullopt;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

void write_text(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<int> open_fds(pid_t pid) {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

// The value of `field` ("SigBlk", "SigIgn", "SigCgt") in /proc/<pid>/status.
std::string status_field(pid_t pid, const std::string& field) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  return "";
}

// A signal mask of /proc/<pid>/status without the signals the C library
// keeps for itself (those between 31 and SIGRTMIN): no program can set
// them through it, so what the process was started with stays, as it does
// in the program that starts the child (a parent that is no C program may
// have them ignored).
std::string own_signals(const std::string& mask) {
  std::uint64_t bits = std::stoull(mask, nullptr, 16);
  for (int signal = 32; signal < SIGRTMIN; ++signal) bits &= ~(std::uint64_t{1} << (signal - 1));
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

// Fields 4 (parent), 5 (process group) and 6 (session) of /proc/<pid>/stat.
struct Stat {
  pid_t parent = 0, group = 0, session = 0;
};
Stat stat_of(pid_t pid) {
  const std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
  // Nothing of a process that has gone.
  if (text.rfind(')') == std::string::npos) return {};
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string state;
  Stat s;
  rest >> state >> s.parent >> s.group >> s.session;
  return s;
}

const char* tie_name(ChildTie tie) {
  switch (tie) {
    case ChildTie::Bound: return "bound";
    case ChildTie::Detached: return "detached";
    case ChildTie::Successor: return "successor";
  }
  return "?";
}

void reap_if_ours(pid_t pid, ChildTie tie) {
  if (tie == ChildTie::Detached) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// `cat` started with `tie`, reading `in` and writing `out`; once it echoed
// a line it runs its loop and holds only what it was handed.
struct LiveCat {
  Pipe in, out;
  pid_t pid = -1;
  ChildTie tie;

  explicit LiveCat(ChildTie t, std::string dir = {}, std::vector<std::string> environment = {"LC_ALL=C"}) : tie(t) {
    ChildStart start;
    start.program = "/bin/cat";
    start.environment = std::move(environment);
    start.dir = std::move(dir);
    start.in = in.read;
    start.out = out.write;
    start.err = kNullStream;
    start.tie = tie;
    auto started = start_child(start);
    in.close_read();
    out.close_write();
    if (!started.ok()) {
      ADD_FAILURE() << started.error();
      return;
    }
    pid = *started;
  }
  bool echoes() {
    write_text(in.write, "a line\n");
    return read_line(out.read) == std::optional<std::string>("a line");
  }
  ~LiveCat() {
    in.close_write();
    if (pid > 0) {
      EXPECT_TRUE(read_to_end(out.read).ended) << "cat did not end";
      reap_if_ours(pid, tie);
    }
  }
};

const ChildTie kTies[] = {ChildTie::Bound, ChildTie::Detached, ChildTie::Successor};

TEST(StartChild, HandsOnTheStandardStreamsAndNoOtherDescriptor) {
  // Open in the program, close-on-exec or not: a plain file, a pipe, a
  // socket pair and a high number.
  const int plain = ::open("/dev/null", O_RDONLY);
  int unmarked[2];
  ASSERT_EQ(::pipe(unmarked), 0);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  const int high = ::dup2(plain, 200);
  const int marked = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(plain, 0);
  ASSERT_EQ(high, 200);
  ASSERT_GE(marked, 0);
  const fs::path dir = fs::temp_directory_path();
  const std::vector<std::string> environment = {"LC_ALL=C", "ONLY=this"};
  for (ChildTie tie : kTies) {
    SCOPED_TRACE(tie_name(tie));
    LiveCat cat(tie, dir.string(), environment);
    ASSERT_GT(cat.pid, 0);
    ASSERT_TRUE(cat.echoes());
    EXPECT_EQ(open_fds(cat.pid), (std::set<int>{0, 1, 2}));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(cat.pid) + "/cwd"), dir);
    EXPECT_EQ(slurp("/proc/" + std::to_string(cat.pid) + "/environ"), std::string("LC_ALL=C\0ONLY=this\0", 19));
  }
  for (int fd : {plain, unmarked[0], unmarked[1], sockets[0], sockets[1], high, marked}) ::close(fd);
}

int g_noted = 0;
void note(int) { g_noted = 1; }
void note_info(int, siginfo_t*, void*) { g_noted = 1; }

TEST(StartChild, StartsWithEverySignalAtItsDefaultAndNoneBlocked) {
  // The program's ways: handlers, SIGPIPE and SIGHUP ignored, SIGINT and
  // SIGUSR1 blocked in the starting thread.
  struct sigaction plain {};
  plain.sa_handler = note;
  sigemptyset(&plain.sa_mask);
  struct sigaction info {};
  info.sa_sigaction = note_info;
  info.sa_flags = SA_SIGINFO;
  sigemptyset(&info.sa_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction was[5];
  ::sigaction(SIGTERM, &plain, &was[0]);
  ::sigaction(SIGUSR2, &info, &was[1]);
  ::sigaction(SIGPIPE, &ignore, &was[2]);
  ::sigaction(SIGHUP, &ignore, &was[3]);
  ::sigaction(SIGCHLD, &plain, &was[4]);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  ASSERT_NE(status_field(::getpid(), "SigIgn"), "0000000000000000");

  for (ChildTie tie : kTies) {
    SCOPED_TRACE(tie_name(tie));
    LiveCat cat(tie);
    ASSERT_GT(cat.pid, 0);
    ASSERT_TRUE(cat.echoes());
    for (const char* field : {"SigBlk", "SigIgn", "SigCgt"}) {
      EXPECT_EQ(own_signals(status_field(cat.pid, field)), "0000000000000000") << field;
    }
  }

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &was[0], nullptr);
  ::sigaction(SIGUSR2, &was[1], nullptr);
  ::sigaction(SIGPIPE, &was[2], nullptr);
  ::sigaction(SIGHUP, &was[3], nullptr);
  ::sigaction(SIGCHLD, &was[4], nullptr);
}

// In a process of the test's ("the program"), which dies as `when` says.
enum class ProgramDies { RightAfterTheFork, OnceTheChildRuns };

TEST(StartChild, ABoundChildEndsWithItsProgram) {
  for (ProgramDies when : {ProgramDies::RightAfterTheFork, ProgramDies::OnceTheChildRuns}) {
    SCOPED_TRACE(when == ProgramDies::RightAfterTheFork ? "right after the fork" : "once the child runs");
    Pipe out;
    Pipe started;
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      // The program's fork returns into a process that ends at once, before
      // its child can have done anything.
      if (when == ProgramDies::RightAfterTheFork) ::pthread_atfork(nullptr, [] { ::_exit(0); }, nullptr);
      ChildStart start;
      start.program = "/bin/sh";
      start.args = {"-c", "echo $$; exec /bin/sleep 600"};
      start.out = out.write;
      start.err = kNullStream;
      start.in = kNullStream;
      start.tie = ChildTie::Bound;
      auto child = start_child(start);
      const std::string said = child.ok() ? std::to_string(*child) + "\n" : "failed\n";
      [[maybe_unused]] auto n = ::write(started.write, said.data(), said.size());
      ::raise(SIGKILL);
    }
    started.close_write();
    out.close_write();
    const auto report = read_to_end(started.read);
    // The end of the child's output: every holder of it has ended.
    const auto output = read_to_end(out.read);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    if (!output.ended && !output.text.empty()) {
      ::kill(std::stoi(output.text), SIGKILL);  // a fault, not to be left running
    }
    ASSERT_TRUE(output.ended) << "the child lives on after its program";
    if (when == ProgramDies::RightAfterTheFork) {
      EXPECT_EQ(output.text, "") << "the child ran its program after its own had ended";
    } else {
      ASSERT_TRUE(report.ended);
      EXPECT_NE(report.text.substr(0, 1), "f") << "the child was not started";
      EXPECT_NE(report.text, "");
    }
  }
}

TEST(StartChild, ADetachedChildLivesOnInASessionOfItsOwn) {
  // A child that died with its program fails the test, not the test's run.
  struct sigaction ignore {}, was {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &was);
  Pipe in, out, started;
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // Its own group, or the kill below would reach the test too.
    if (::setpgid(0, 0) != 0 || ::getpgrp() != ::getpid()) ::_exit(3);
    ChildStart start;
    start.program = "/bin/cat";
    start.in = in.read;
    start.out = out.write;
    start.err = kNullStream;
    start.tie = ChildTie::Detached;
    auto child = start_child(start);
    const std::string said = child.ok() ? std::to_string(*child) + "\n" : "failed\n";
    [[maybe_unused]] auto n = ::write(started.write, said.data(), said.size());
    // The program's whole process group ends, as a terminal's Ctrl+C or a
    // kill of the group would end it.
    ::kill(0, SIGKILL);
  }
  ::setpgid(program, program);  // either side may come first
  in.close_read();
  out.close_write();
  started.close_write();
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto report = read_to_end(started.read);
  ASSERT_TRUE(report.ended);
  ASSERT_NE(report.text, "");
  ASSERT_NE(report.text.front(), 'f');
  const pid_t child = std::stoi(report.text);
  // It still answers, now that its program is gone.
  write_text(in.write, "still here\n");
  EXPECT_EQ(read_line(out.read), std::optional<std::string>("still here"));
  const Stat s = stat_of(child);
  EXPECT_NE(s.session, ::getsid(0));
  EXPECT_NE(s.session, program);
  EXPECT_NE(s.group, program);
  EXPECT_NE(s.parent, program);
  EXPECT_NE(s.session, child) << "it leads its session, so a terminal it opens would become its own";
  in.close_write();
  EXPECT_TRUE(read_to_end(out.read).ended);
  ::sigaction(SIGPIPE, &was, nullptr);
}

TEST(StartChild, AProgramThatCannotBeStartedIsReportedWithItsReason) {
  const fs::path dir = fs::temp_directory_path() / ("talvio-child-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path plain_file = dir / "not-a-program";
  std::ofstream(plain_file) << "just text\n";
  fs::permissions(plain_file, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string what;
    std::string program;
    std::string dir;
    std::string reason;
  };
  const Case cases[] = {
      {"a missing program", (dir / "missing").string(), "", "No such file or directory"},
      {"a file that is no program", plain_file.string(), "", "Permission denied"},
      {"a missing working folder", "/bin/true", (dir / "gone").string(), "No such file or directory"},
  };
  for (const Case& c : cases) {
    for (ChildTie tie : kTies) {
      SCOPED_TRACE(c.what + ", " + tie_name(tie));
      ChildStart start;
      start.program = c.program;
      start.dir = c.dir;
      start.tie = tie;
      auto started = start_child(start);
      ASSERT_FALSE(started.ok()) << "started as " << *started;
      EXPECT_NE(started.error().find(c.program), std::string::npos) << started.error();
      EXPECT_NE(started.error().find(c.reason), std::string::npos) << started.error();
      // Nothing of it is left to reap.
      errno = 0;
      EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
      EXPECT_EQ(errno, ECHILD);
    }
  }
  fs::remove_all(dir);
}

// A watched start of programs that end at once, as a failing opener does,
// and of one that runs on, as a started browser does. Those that end are
// seen ending as soon as they do, however long the watch, and are left
// nowhere to reap.
TEST(StartWatched, TellsHowAProgramThatEndedAtOnceEnded) {
  struct Case {
    const char* what;
    const char* script;
    bool exited;
    int code;  // the status, or the signal
    const char* said;
  };
  const Case cases[] = {
      {"ends well", "exit 0", true, 0, "ended with status 0"},
      {"fails", "exit 3", true, 3, "ended with status 3"},
      {"is killed", "kill -KILL $$", false, SIGKILL, "was ended by signal 9 (Killed)"},
  };
  // The program's own SIGCHLD ignored: the end must still be seen.
  struct sigaction ignore {}, was {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (bool ignoring : {false, true}) {
    if (ignoring) ::sigaction(SIGCHLD, &ignore, &was);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (ignoring ? ", SIGCHLD ignored" : ""));
      ChildStart start;
      start.program = "/bin/sh";
      start.args = {"-c", c.script};
      start.in = kNullStream;
      const auto began = std::chrono::steady_clock::now();
      auto started = start_watched(start, std::chrono::minutes(5));
      ASSERT_TRUE(started.ok()) << started.error();
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(2)) << "the watch was waited out";
      ASSERT_TRUE(started->ended.has_value());
      const int status = *started->ended;
      if (c.exited) {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.code);
      } else {
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.code);
      }
      EXPECT_EQ(describe_end(status), c.said);
      // Collected, and nothing of the start is this process's to reap.
      EXPECT_FALSE(fs::exists("/proc/" + std::to_string(started->pid)));
      errno = 0;
      EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
      EXPECT_EQ(errno, ECHILD);
    }
    if (ignoring) ::sigaction(SIGCHLD, &was, nullptr);
  }
}

TEST(StartWatched, AProgramThatCannotBeStartedIsReportedAsAnyStartIs) {
  ChildStart start;
  start.program = (fs::temp_directory_path() / "talvio-no-such-opener").string();
  auto started = start_watched(start, std::chrono::minutes(5));
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().find(start.program), std::string::npos) << started.error();
  EXPECT_NE(started.error().find("No such file or directory"), std::string::npos) << started.error();
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(StartWatched, AProgramThatRunsOnIsLeftRunningAfterTheWatch) {
  Pipe in, out;
  ChildStart start;
  start.program = "/bin/cat";
  start.in = in.read;
  start.out = out.write;
  start.err = kNullStream;
  auto started = start_watched(start, std::chrono::milliseconds(50));
  in.close_read();
  out.close_write();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_FALSE(started->ended.has_value());
  write_text(in.write, "still here\n");
  EXPECT_EQ(read_line(out.read), std::optional<std::string>("still here"));
  EXPECT_NE(stat_of(started->pid).parent, ::getpid());
  in.close_write();
  EXPECT_TRUE(read_to_end(out.read).ended);
}

// While it watches, the middle process holds the report pipe and the
// standard streams, nothing else of the program's: a pipe's write end the
// program closed is closed everywhere.
TEST(StartWatched, TheWatcherHoldsNothingOfTheProgramsWhileItWaits) {
  Pipe in, out, held;
  ChildStart start;
  start.program = "/bin/cat";
  start.in = in.read;
  start.out = out.write;
  start.err = kNullStream;
  std::optional<Result<WatchedChild, std::string>> started;
  std::thread starter([&] { started.emplace(start_watched(start, std::chrono::minutes(5))); });
  ASSERT_TRUE(std::optional<std::string>("a line") == ([&] {
    write_text(in.write, "a line\n");
    return read_line(out.read);
  })());
  // cat runs, so the middle process watches it: this process's one child.
  pid_t middle = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Any other process may end while the folder is listed.
    if (stat_of(std::stoi(name)).parent == ::getpid()) middle = std::stoi(name);
  }
  ASSERT_GT(middle, 0) << "no watcher found";
  held.close_write();
  EXPECT_TRUE(read_to_end(held.read).ended) << "the watcher holds a descriptor of the program's";
  // Past its closing: the standard streams, the report pipe and what it
  // watches the program through.
  std::vector<std::string> rest;
  for (int fd : open_fds(middle)) {
    std::error_code ec;
    const std::string target = fs::read_symlink("/proc/" + std::to_string(middle) + "/fd/" + std::to_string(fd), ec);
    if (fd > 2 && target.rfind("pipe:", 0) != 0 && target != "anon_inode:[pidfd]") rest.push_back(target);
  }
  EXPECT_EQ(rest, std::vector<std::string>{});
  EXPECT_LE(open_fds(middle).size(), 5u);
  in.close_read();
  out.close_write();
  in.close_write();
  starter.join();
  ASSERT_TRUE(started->ok()) << started->error();
  ASSERT_TRUE((*started)->ended.has_value());
  EXPECT_TRUE(WIFEXITED(*(*started)->ended));
}

}  // namespace
}  // namespace talvio
