// talvio-web-process: the program the web engine starts each of its helper
// processes with (render, GPU and utility processes, the zygotes the
// renderers are forked from). It moves itself into a process group of its
// own and then becomes the engine's real helper program, with the same
// arguments; the process id stays the same, so the engine sees no
// difference. The helper program is the engine's own, or the one the user
// named for the engine, which the program hands on in a variable of ours.
//
// Why a group of its own: a program started from a terminal is that
// terminal's foreground job, and so is every process it starts. When the
// terminal closes, the kernel sends SIGHUP to the foreground group, and the
// shell sends SIGHUP to each of its jobs' groups; Ctrl+C sends SIGINT to the
// foreground group. The program itself turns these into its orderly end, in
// which the page writes what was typed a moment ago; but the engine starts
// its helpers with every signal reset to its default, so without this they
// die at once, the page with them, before that last write. Ignoring SIGHUP
// here instead would still leave them in the group that Ctrl+C and a
// `kill -- -<group>` reach. Outside the group the helpers still end with the
// program, however it ends (SIGKILL included): each one watches its channel
// to the program and exits once that closes.
//
// A group that is not the terminal's foreground group is stopped when it
// writes to the terminal (with `stty tostop`) or reads from it; a stopped
// page could not write its texts either, so those two signals are ignored
// (the write goes through, a read fails). A disposition set to "ignore"
// lasts across exec and across the zygote's forks.
//
// It is written against the C library alone (no C++ runtime is linked):
// every helper the engine starts pays for what this program loads, and
// the C++ runtime's loading and relocation cost more than all it does.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/linux/web_process.hpp"

#ifndef TALVIO_WEB_ENGINE_PROCESS
#error "TALVIO_WEB_ENGINE_PROCESS must name the web engine's helper program"
#endif

int main(int argc, char** argv) {
  // Fails only when this process leads a session, which the engine's
  // children never do; the helper then runs where it is, as before.
  if (::setpgid(0, 0) != 0) {
    ::fprintf(stderr, "talvio-web-process: setpgid: %s\n", ::strerror(errno));
  }
  ::signal(SIGTTOU, SIG_IGN);
  ::signal(SIGTTIN, SIG_IGN);
  static char engines_own[] = TALVIO_WEB_ENGINE_PROCESS;
  const char* named = ::getenv(talvio::platform::linux_desktop::kWebProcessHelperVariable);
  // A copy: the variable is taken out of the environment below.
  char* program = named && *named ? ::strdup(named) : engines_own;
  if (!program) program = engines_own;
  // The helper has no use for it; and a user's value that named this very
  // launcher then leads, one step on, to the engine's own helper instead of
  // round and round.
  ::unsetenv(talvio::platform::linux_desktop::kWebProcessHelperVariable);
  // The helper under its own name: the engine and `ps` see what it is.
  char* alone[] = {program, nullptr};
  if (argc > 0) argv[0] = program;
  ::execv(program, argc > 0 ? argv : alone);
  ::fprintf(stderr, "talvio-web-process: cannot run %s: %s\n", program, ::strerror(errno));
  return 127;
}
