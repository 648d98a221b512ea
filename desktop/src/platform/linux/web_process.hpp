// The web engine starts its helper processes through our launcher
// (talvio-web-process, installed beside the program), which keeps them out
// of the terminal's job: a closed terminal or Ctrl+C ends the program the
// orderly way, with its page still alive to write what was typed last. See
// desktop/web-process/main.cpp for the why.
#pragma once

#include <filesystem>
#include <string>

namespace talvio::platform::linux_desktop {

// The launcher's file name, beside the program.
inline constexpr const char* kWebProcessLauncher = "talvio-web-process";

// Points the engine (QTWEBENGINEPROCESS_PATH) at the launcher beside
// `program` (the running program's file), before the engine starts; one
// thread only. Leaves a value the user set alone, and changes nothing when
// the launcher or the engine's own helper program is missing (the engine
// then finds its helper itself). Gives the launcher's path, or empty.
std::string route_web_processes(const std::filesystem::path& program);

}  // namespace talvio::platform::linux_desktop
