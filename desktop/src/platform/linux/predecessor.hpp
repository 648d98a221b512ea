// A restart (after an update) starts the new program while the old one is
// still on its way out: keeping a recording in progress, writing out the
// web engine's profile, holding the engine's sockets. The new program waits
// for the old one to end before it starts anything of its own, so that the
// two never use the profile, the kept recordings or the engine's debugging
// port at once. The old program names itself in the new one's environment;
// the new one waits only when that name is its own parent, so a variable
// inherited by anything else (or left over) costs nothing.
#pragma once

#include <chrono>
#include <string>

namespace talvio::platform::linux_desktop {

inline constexpr const char* kReplacesVariable = "TALVIO_REPLACES";

// "TALVIO_REPLACES=<this process's id>", for the environment of the program
// that replaces this one.
std::string replaced_by_entry();

// Takes the variable out of this process's environment (so nothing this
// program starts inherits it) and, when it names this process's parent,
// waits for that process to end, at most `limit`. Call it first in `main`,
// before any thread exists.
void wait_for_predecessor(std::chrono::seconds limit);

}  // namespace talvio::platform::linux_desktop
