// The web engine starts its helper processes through our launcher
// (talvio-web-process, installed beside the program), which keeps them out
// of the terminal's job: a closed terminal or Ctrl+C ends the program the
// orderly way, with its page still alive to write what was typed last. See
// desktop/web-process/main.cpp for the why.
//
// What routes the engine there stays in this program's environment for its
// whole life (each helper the engine starts, late ones too, gets this
// environment, and the launcher reads which helper to become from it), and
// is taken out of the environment of every program this one starts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace talvio::platform::linux_desktop {

// The launcher's file name, beside the program.
inline constexpr const char* kWebProcessLauncher = "talvio-web-process";

// Tells the launcher which helper program to become when it is not the
// engine's own: the one the user named in QTWEBENGINEPROCESS_PATH.
inline constexpr const char* kWebProcessHelperVariable = "TALVIO_WEB_ENGINE_HELPER";

// Points the engine (QTWEBENGINEPROCESS_PATH) at the launcher beside
// `program` (the running program's file), before the engine starts; one
// thread only. A helper program the user named there runs through the
// launcher too. Changes nothing when the launcher or the helper program it
// would run is missing (the engine then finds, or fails to find, its helper
// itself). Gives the launcher's path, or empty.
std::string route_web_processes(const std::filesystem::path& program);

// This program's environment as a program it starts is to get it ("NAME=value"
// entries): without what routes the engine's helpers through the launcher,
// and with the user's own QTWEBENGINEPROCESS_PATH where they had set one. A
// browser built on the same engine would otherwise start its helpers
// through ours, and after an update's prune that launcher is gone.
std::vector<std::string> environment_for_children();

}  // namespace talvio::platform::linux_desktop
