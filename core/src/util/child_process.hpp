// The one way this program starts another program. Whatever it starts gets
// its three standard streams and nothing else of the program's: every other
// descriptor is closed in the child, whether or not it was marked
// close-on-exec (the web engine's sockets, pipes and shared memory are not
// all marked, and a browser the opener starts would otherwise hold them,
// and with them the engine's helpers, for as long as it runs). The child
// starts with every signal at its default action and none blocked: the
// program's handlers belong to the program, and a program started with
// SIGPIPE ignored misreads a closed pipe.
//
// How long the child lives is chosen per start (ChildTie). Between fork and
// exec the child makes only async-signal-safe calls; everything it needs
// (arguments, environment, /dev/null) is made ready before the fork. A
// program that cannot be started is reported to the caller with the
// reason, through a pipe the child writes only when exec failed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace talvio {

enum class ChildTie {
  // Ends with the program, however the program ends (SIGKILL included):
  // the death signal is armed in the child before anything else, and a
  // child whose parent has already gone does not start. Strictly, it ends
  // when the thread that started it ends, so start it from a thread that
  // waits for it. The caller reaps it.
  Bound,
  // The user's own (a browser the opener starts): in a session of its own,
  // so the terminal's signals and the program's end do not reach it, and
  // not this process's child (it is reaped here at once), so it is never
  // left behind as a zombie.
  Detached,
  // Takes over from the program (a restart): it stays in the program's
  // session and process group and lives on after the program; it is this
  // process's child, so it can tell its predecessor by its parent. Meant
  // for a program that ends right after.
  Successor,
};

// A standard stream handed on as the program has it, or read from and
// written to /dev/null.
inline constexpr int kInheritStream = -1;
inline constexpr int kNullStream = -2;

struct ChildStart {
  // The program's path, run as given: no search of PATH.
  std::string program;
  // The arguments after the program's name (the child's argv[0] is
  // `program`).
  std::vector<std::string> args;
  // The child's whole environment, "NAME=value" entries.
  std::vector<std::string> environment;
  // The child's working folder; empty: the program's.
  std::string dir;
  // The descriptors that become the child's standard input, output and
  // error (open ones of the caller, close-on-exec or not), or the two
  // choices above.
  int in = kInheritStream;
  int out = kInheritStream;
  int err = kInheritStream;
  ChildTie tie = ChildTie::Bound;
};

// Starts the program; gives the child's process id once it runs the
// program (for Detached, the id of the program started, which is not this
// process's child). The error names the program and why it could not be
// started.
Result<pid_t, std::string> start_child(const ChildStart& start);

// A detached program that was watched for a while after its start.
struct WatchedChild {
  pid_t pid = -1;
  // How it ended, as waitpid gives it, when it ended within the watch;
  // nothing while it runs on.
  std::optional<int> ended;
};

// Starts the program detached (the start's tie is not read) and waits up
// to `watch` for it to end: a program that hands its work on and ends, or
// fails at once, is seen ending; one that runs on past the watch is left
// running, as any detached one is. The wait is in the short-lived middle
// process, which collects the program when it ends in time and reports how
// over the report pipe; so the caller is blocked for the watch at most.
// Where the kernel cannot watch a process (no pidfd), it counts as running.
Result<WatchedChild, std::string> start_watched(const ChildStart& start, std::chrono::milliseconds watch);

// How a process ended, from its wait status: "ended with status 3",
// "was ended by signal 9 (Killed)".
std::string describe_end(int status);

// Sets every signal's action back to its default, ignored ones too
// (SIGKILL and SIGSTOP have no other). For a child between fork and exec,
// while its signals are still blocked: async-signal-safe. start_child uses
// it; it is here so that the order of the two steps can be tried alone.
void reset_signal_actions();

}  // namespace talvio
